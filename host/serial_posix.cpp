// termios backend of the serial module. termios2 carries any rate (BOTHER),
// which the standard termios interface cannot do for 128000 and 256000.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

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
};

namespace {

// What the interrupt handler needs to put the line back.
volatile int restore_fd = -1;
termios2 restore_settings{};

void restore_port_on_interrupt()
{
    int fd = restore_fd;
    if (fd >= 0) ioctl(fd, TCSETS2, &restore_settings);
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

}  // namespace

SerialPort* serial_open(const char* name, std::string& open_path)
{
    open_path = posix_device_path(name);
    // O_NONBLOCK only so that the open itself cannot hang on a modem line.
    int fd = ::open(open_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0)) {
        ::close(fd);
        fd = PORT_CLOSED;
    }
    termios2 current{};
    if (fd >= 0 && ioctl(fd, TCGETS2, &current) != 0) {  // not a serial device
        ::close(fd);
        fd = PORT_CLOSED;
    }
    if (fd < 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Could not open Comport: %s", open_path.c_str());
        return nullptr;
    }
    // Reads return at once with what has arrived (VMIN 0, VTIME 0); writes block
    // until the driver has taken every byte.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    auto* h = new SerialPort;
    h->fd = fd;
    h->saved_settings = current;
    h->settings = current;
    h->settings.c_cc[VMIN] = 0;
    h->settings.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS2, &h->settings);
    restore_settings = current;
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
        if (n <= 0) return SERIAL_IO_ERROR;
        bytes += n;
        count -= static_cast<uint32_t>(n);
    }
    return SERIAL_OK;
}

uint8_t serial_read(SerialPort* h, uint8_t* buffer, uint32_t count)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        ssize_t n = ::read(h->fd, buffer, count);
        if (n <= 0) return SERIAL_NO_DATA;  // idle line and read error alike
        buffer += n;
        count -= static_cast<uint32_t>(n);
    }
    return SERIAL_OK;
}

void serial_close(SerialPort* h)
{
    SERIAL_ASSERT_OPEN(h);
    restore_fd = -1;
    interrupt_remove_restorer(restore_port_on_interrupt);
    ioctl(h->fd, TCSETS2, &h->saved_settings);
    ioctl(h->fd, TIOCNXCL);
    ::close(h->fd);
    delete h;
}

const char* serial_config_text(const SerialPort* h)
{
    return serial_format_config(h->configured, h->baud_index, h->data_bits_code, h->parity_code, h->stop_bits_code);
}
