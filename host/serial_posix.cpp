// termios backend of the serial module. termios2 carries any rate (BOTHER),
// which the standard termios interface cannot do for 128000 and 256000.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/console.h"
#include "host/counter.h"
#include "host/interrupt.h"
#include "host/serial.h"

namespace {
constexpr int PORT_CLOSED = -1;
}

struct SerialPort {
    int fd = PORT_CLOSED;
    termios2 saved_settings{};
    termios2 settings{};
    bool configured = false;
    int32_t baud_index = 0;
    int32_t data_bits_code = 0;
    int32_t parity_code = 0;
    int32_t stop_bits_code = 0;
    std::string path;  // for the messages about the device
    // Low-latency flag of a driver that has one, to put back at close.
    bool serial_flags_changed = false;
    serial_struct saved_serial{};
    // Bytes taken from the driver and not yet read.
    uint32_t rx_next = 0;
    uint32_t rx_end = 0;
    uint8_t rx_buf[SERIAL_BURST_SIZE];
};

namespace {

// What the interrupt handler needs to put the line back.
volatile int restore_fd = -1;
termios2 restore_settings{};
volatile bool restore_serial_flags = false;
serial_struct restore_serial{};

void restore_port_on_interrupt()
{
    int fd = restore_fd;
    if (fd < 0) return;
    ioctl(fd, TCSETS2, &restore_settings);
    if (restore_serial_flags) ioctl(fd, TIOCSSERIAL, &restore_serial);
    // The flag outlives the process on a line whose other end stays open (a
    // pty): left set, it would keep every other user out.
    ioctl(fd, TIOCNXCL);
}

// A USB adapter holds a short reply back for its latency timer (16 ms on
// common ones) unless the driver is told to pass bytes on at once; a
// stop-and-wait protocol would lose most of its speed to it. Drivers without
// the setting (ptys, many others) refuse, and the port works as it is.
void ask_low_latency(SerialPort& h)
{
    serial_struct ss{};
    if (ioctl(h.fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY)) return;
    h.saved_serial = ss;
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(h.fd, TIOCSSERIAL, &ss) != 0) return;
    h.serial_flags_changed = true;
}

tcflag_t rate_code(uint32_t baud)
{
    struct Rate {
        uint32_t baud;
        tcflag_t code;
    };
    static constexpr Rate kRates[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},   {9600, B9600},
                                      {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
                                      {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const Rate& r : kRates)
        if (r.baud == baud) return r.code;
    return BOTHER;
}

// The rate a termios2 record carries: its classic code, or the custom rate.
uint32_t applied_rate(const termios2& t)
{
    struct Code {
        tcflag_t code;
        uint32_t baud;
    };
    static constexpr Code kCodes[] = {{B0, 0},           {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
                                      {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                                      {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    const tcflag_t code = t.c_cflag & CBAUD;
    if (code == BOTHER) return t.c_ospeed;
    for (const Code& c : kCodes)
        if (c.code == code) return c.baud;
    return t.c_ospeed;
}

// A read of nothing on a hung-up tty looks like an idle line; poll tells them apart.
bool hung_up(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

OpenError open_error_of(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV: return {OpenFault::NOT_FOUND, err};
    case EACCES:
    case EPERM: return {OpenFault::PERMISSION, err};
    case EBUSY: return {OpenFault::IN_USE, err};  // another holds TIOCEXCL
    default: return {OpenFault::OTHER, err};
    }
}

}  // namespace

SerialPort* serial_open(const char* name, std::string& open_path, OpenError* why)
{
    open_path = posix_device_path(name);
    OpenError error;
    // O_NONBLOCK only so that the open itself cannot hang on a modem line.
    int fd = ::open(open_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) error = open_error_of(errno);
    if (fd >= 0 && (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0)) {
        error = {OpenFault::IN_USE, errno};
        ::close(fd);
        fd = PORT_CLOSED;
    }
    termios2 current{};
    if (fd >= 0 && ioctl(fd, TCGETS2, &current) != 0) {  // not a serial device
        error = {OpenFault::NOT_SERIAL, errno};
        ::close(fd);
        fd = PORT_CLOSED;
    }
    if (fd < 0) {
        if (why) *why = error;
        std::fflush(stdout);
        std::fprintf(stderr, "Could not open Comport: %s", open_path.c_str());
        return nullptr;
    }
    // Reads return at once with what has arrived (VMIN 0, VTIME 0); writes block
    // until the driver has taken every byte.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    auto* h = new SerialPort;
    h->fd = fd;
    h->path = open_path;
    h->saved_settings = current;
    h->settings = current;
    h->settings.c_cc[VMIN] = 0;
    h->settings.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS2, &h->settings);
    ask_low_latency(*h);
    restore_settings = current;
    restore_serial = h->saved_serial;
    restore_serial_flags = h->serial_flags_changed;
    restore_fd = fd;
    interrupt_add_restorer(restore_port_on_interrupt);
    return h;
}

uint8_t serial_configure(SerialPort* h, int32_t baud_index, int32_t data_bits_code, int32_t parity_code,
                         int32_t stop_bits_code)
{
    SERIAL_ASSERT_OPEN(h);
    SerialCodes c{};
    uint8_t bad = serial_map_codes(baud_index, data_bits_code, parity_code, stop_bits_code, c);
    if (bad != SERIAL_OK) return bad;
    if (serial_codes_applied(*h, baud_index, data_bits_code, parity_code, stop_bits_code)) return SERIAL_OK;

    termios2 t = h->settings;
    // Raw: no flow control, no echo, no line-ending or parity translation.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IUCLC);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // Standard rates keep their classic code, so older drivers and other tools
    // see the usual settings; only 128000 and 256000 need a custom rate.
    const tcflag_t code = rate_code(c.baud);
    t.c_cflag |= CLOCAL | CREAD | code | (code << IBSHIFT);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[c.data_bits - 5];
    if (c.parity != 'N') t.c_cflag |= PARENB;
    if (c.parity == 'O') t.c_cflag |= PARODD;
    if (c.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_ispeed = c.baud;
    t.c_ospeed = c.baud;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (ioctl(h->fd, TCSETS2, &t) != 0) return SERIAL_IO_ERROR;
    // Some drivers take a rate they cannot make without complaint and keep
    // the one they had (the 8250 above its base rate); only a read-back shows it.
    termios2 applied{};
    if (ioctl(h->fd, TCGETS2, &applied) != 0) {
        ioctl(h->fd, TCSETS2, &h->settings);
        return SERIAL_IO_ERROR;
    }
    if (!serial_rate_offered_ok(c.baud, applied_rate(applied))) {
        serial_report_rate_refused(h->path, c.baud, applied_rate(applied));
        ioctl(h->fd, TCSETS2, &h->settings);
        return SERIAL_IO_ERROR;
    }
    h->settings = t;
    serial_store_codes(*h, baud_index, data_bits_code, parity_code, stop_bits_code);
    return SERIAL_OK;
}

uint8_t serial_write(SerialPort* h, const uint8_t* bytes, uint32_t count)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        ssize_t n = ::write(h->fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && serial_errno_means_lost(errno)) serial_device_lost(h->path, std::strerror(errno));
        if (n <= 0) return SERIAL_IO_ERROR;
        bytes += n;
        count -= static_cast<uint32_t>(n);
    }
    return SERIAL_OK;
}

namespace {

// One call takes everything that has arrived (VMIN 0, VTIME 0: never waits);
// false when it brought nothing.
bool refill(SerialPort& h)
{
    const ssize_t n = ::read(h.fd, h.rx_buf, sizeof h.rx_buf);
    if (n <= 0) {
        const int err = errno;
        if (n < 0 && serial_errno_means_lost(err))
            serial_device_lost(h.path, std::strerror(err));
        else if (hung_up(h.fd))
            serial_device_lost(h.path, "the device hung up");
        return false;  // an idle line and a passing error alike
    }
    h.rx_next = 0;
    h.rx_end = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

uint8_t serial_read(SerialPort* h, uint8_t* buffer, uint32_t count)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        if (h->rx_next == h->rx_end && !refill(*h)) return SERIAL_NO_DATA;
        uint32_t take = h->rx_end - h->rx_next;
        if (take > count) take = count;
        std::memcpy(buffer, h->rx_buf + h->rx_next, take);
        h->rx_next += take;
        buffer += take;
        count -= take;
    }
    return SERIAL_OK;
}

uint8_t serial_wait(SerialPort* h, uint32_t max_ms, bool with_keys)
{
    SERIAL_ASSERT_READY(h);
    if (h->rx_next != h->rx_end) return SERIAL_WAIT_LINE;
    if (with_keys && key_waiting()) return SERIAL_WAIT_KEY;
    uint32_t wait_ms = max_ms;
    const int key_fd = with_keys ? console_key_fd(wait_ms) : -1;
    pollfd fds[2] = {{h->fd, POLLIN, 0}, {key_fd, POLLIN, 0}};
    timespec limit{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000000L};
    // A signal that ends the program ends the wait with it; any other
    // interruption returns early and the caller asks again.
    if (ppoll(fds, 2, wait_ms == SERIAL_WAIT_FOREVER ? nullptr : &limit, nullptr) <= 0) return SERIAL_WAIT_TIME;
    if (fds[0].revents) {
        // The bytes go into the buffer, where the caller's reads find them.
        if (refill(*h)) return SERIAL_WAIT_LINE;
        // Ready yet nothing to read: a line that failed without being gone
        // (a gone one has been reported above). The callers' loops would
        // spin on it, so it is looked at again later.
        constexpr uint32_t FAILED_LINE_RETRY_MS = 10;
        counter_sleep_ms(wait_ms < FAILED_LINE_RETRY_MS ? wait_ms : FAILED_LINE_RETRY_MS);
        return SERIAL_WAIT_TIME;
    }
    if (fds[1].revents) return SERIAL_WAIT_KEY;
    return SERIAL_WAIT_TIME;
}

void serial_close(SerialPort* h)
{
    SERIAL_ASSERT_OPEN(h);
    restore_fd = -1;
    restore_serial_flags = false;
    interrupt_remove_restorer(restore_port_on_interrupt);
    ioctl(h->fd, TCSETS2, &h->saved_settings);
    if (h->serial_flags_changed) ioctl(h->fd, TIOCSSERIAL, &h->saved_serial);
    ioctl(h->fd, TIOCNXCL);
    ::close(h->fd);
    delete h;
}

const char* serial_config_text(const SerialPort* h)
{
    return serial_format_config(h->configured, h->baud_index, h->data_bits_code, h->parity_code, h->stop_bits_code);
}
