// termios backend of the serial module. termios2 carries any rate (BOTHER),
// which the standard termios interface cannot do for 128000 and 256000.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "host/counter.h"
#include "host/errno_text.h"
#include "host/serial.h"

namespace quillan::detail {

namespace {
constexpr int PORT_CLOSED = -1;
}

namespace {

// What puts one port's line back, per restore slot; a signal handler reads
// it once the slot is armed. The flags say what the port has changed so far.
struct RestoreRecord {
    int fd = -1;
    termios2 settings{};
    std::atomic<bool> exclusive{false};
    std::atomic<bool> serial_flags{false};
    serial_struct serial{};
};
std::array<RestoreRecord, SERIAL_RESTORE_SLOTS> restore_records;

void restore_line(const RestoreRecord& r)
{
    ioctl(r.fd, TCSETS2, &r.settings);
    if (r.serial_flags.load()) ioctl(r.fd, TIOCSSERIAL, &r.serial);
    // The flag outlives the process on a line whose other end stays open (a
    // pty): left set, it would keep every other user out.
    if (r.exclusive.load()) ioctl(r.fd, TIOCNXCL);
}

}  // namespace

void serial_restore_slot(size_t slot) { restore_line(restore_records[slot]); }

struct SerialPort {
    int fd = PORT_CLOSED;
    termios2 saved_settings{};
    termios2 settings{};
    bool configured = false;
    uint32_t rate = 0;
    quillan::LineSettings line{};
    bool lost = false;
    // Set by serial_stop, from any thread or a signal handler.
    std::atomic<bool> stopped{false};
    // Polled beside the device, so that serial_stop (writing to wake_write_fd)
    // wakes a wait in progress: an eventfd, both the same, or a pipe.
    int wake_fd = -1;
    int wake_write_fd = -1;
    std::string path;  // for the messages about the device
    std::string lost_why;  // the first reason the device was found gone
    int slot = -1;
    // The slot's record, or the port's own when every slot was taken.
    RestoreRecord* restore = nullptr;
    std::unique_ptr<RestoreRecord> own_restore;
    SerialRxBuffer rx;
};

namespace {

// The record that puts the line back, filled and armed before the port is changed.
void claim_restore(SerialPort& h)
{
    h.restore = serial_claim_record(restore_records, h.own_restore, h.slot);
    h.restore->fd = h.fd;
    h.restore->settings = h.saved_settings;
    h.restore->exclusive.store(false);
    h.restore->serial_flags.store(false);
    serial_slot_arm(h.slot);
}

// A USB adapter holds a short reply back for its latency timer (16 ms on
// common ones) unless the driver is told to pass bytes on at once; a
// stop-and-wait protocol would lose most of its speed to it. Drivers without
// the setting (ptys, many others) refuse, and the port works as it is.
void ask_low_latency(SerialPort& h)
{
    serial_struct ss{};
    if (ioctl(h.fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY)) return;
    // Recorded before the change: a signal in between puts back what was there.
    h.restore->serial = ss;
    h.restore->serial_flags.store(true);
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(h.fd, TIOCSSERIAL, &ss) != 0) h.restore->serial_flags.store(false);
}

tcflag_t rate_code(uint32_t baud)
{
    struct Rate {
        uint32_t baud;
        tcflag_t code;
    };
    static constexpr Rate RATE_CODES[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},   {9600, B9600},
                                      {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
                                      {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const Rate& r : RATE_CODES)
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
    static constexpr Code CODE_RATES[] = {{B0, 0},           {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
                                      {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                                      {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    const tcflag_t code = t.c_cflag & CBAUD;
    if (code == BOTHER) return t.c_ospeed;
    for (const Code& c : CODE_RATES)
        if (c.code == code) return c.baud;
    return t.c_ospeed;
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
    case ENOTTY: return {OpenFault::NOT_SERIAL, err};
    default: return {OpenFault::OTHER, err};
    }
}

void close_wake(SerialPort& h)
{
    if (h.wake_write_fd != h.wake_fd) ::close(h.wake_write_fd);
    ::close(h.wake_fd);
}

}  // namespace

SerialPort* serial_open(const char* name, std::string& open_path, OpenError* why)
{
    open_path = posix_device_path(name);
    // O_NONBLOCK: the open cannot hang on a modem line, and a write whose
    // output is held waits in serial_write, where a stop ends it.
    const int fd = ::open(open_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const auto refused = [&](OpenError error) -> SerialPort* {
        if (fd >= 0) ::close(fd);
        if (why) *why = error;
        return nullptr;
    };
    if (fd < 0) return refused(open_error_of(errno));
    // Another quillan holds the port (a root user passes TIOCEXCL, not the lock).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return refused(errno == EWOULDBLOCK ? OpenError{OpenFault::IN_USE, EBUSY} : open_error_of(errno));
    termios2 current{};
    if (ioctl(fd, TCGETS2, &current) != 0) return refused(open_error_of(errno));  // ENOTTY: no serial device
    // Without a wake-up a wait with no end could not be stopped: the port is
    // not opened then (a process at its descriptor limit).
    int wake[2] = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), -1};
    if (wake[0] >= 0) wake[1] = wake[0];
    else if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return refused(OpenError{OpenFault::OTHER, errno});

    auto* h = new SerialPort;
    h->fd = fd;
    h->wake_fd = wake[0];
    h->wake_write_fd = wake[1];
    h->path = open_path;
    h->saved_settings = current;
    h->settings = current;
    h->settings.c_cc[VMIN] = 0;
    h->settings.c_cc[VTIME] = 0;
    // Nothing is changed before the record that puts it back is armed.
    claim_restore(*h);
    h->restore->exclusive.store(true);
    if (ioctl(fd, TIOCEXCL) != 0) {
        const OpenError error = open_error_of(errno);
        h->restore->exclusive.store(false);
        serial_slot_release(h->slot);
        close_wake(*h);
        delete h;
        return refused(error);
    }
    // Reads return at once with what has arrived (VMIN 0, VTIME 0); writes
    // do not block but wait for room in serial_write, within their deadline.
    ioctl(fd, TCSETS2, &h->settings);
    ask_low_latency(*h);
    return h;
}

uint8_t serial_configure(SerialPort* h, uint32_t rate, const quillan::LineSettings& line, uint32_t& offered_rate)
{
    offered_rate = 0;
    if (!serial_settings_valid(rate, line)) return SERIAL_BAD_SETTINGS;
    if (h->configured && h->rate == rate && h->line.data_bits == line.data_bits && h->line.parity == line.parity &&
        h->line.stop_bits == line.stop_bits)
        return SERIAL_OK;

    termios2 t = h->settings;
    // Raw: no flow control, no echo, no line-ending or parity translation.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IUCLC);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // Standard rates keep their classic code, so older drivers and other tools
    // see the usual settings; others (128000, 256000) need a custom rate.
    const tcflag_t code = rate_code(rate);
    t.c_cflag |= CLOCAL | CREAD | code | (code << IBSHIFT);
    static constexpr tcflag_t SIZE_FLAGS[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= SIZE_FLAGS[line.data_bits - 5];
    if (line.parity != quillan::Parity::none) t.c_cflag |= PARENB;
    if (line.parity == quillan::Parity::odd) t.c_cflag |= PARODD;
    if (line.stop_bits == quillan::StopBits::two) t.c_cflag |= CSTOPB;
    t.c_ispeed = rate;
    t.c_ospeed = rate;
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
    if (!serial_rate_offered_ok(rate, applied_rate(applied))) {
        offered_rate = applied_rate(applied);
        ioctl(h->fd, TCSETS2, &h->settings);
        return SERIAL_IO_ERROR;
    }
    h->settings = t;
    h->configured = true;
    h->rate = rate;
    h->line = line;
    return SERIAL_OK;
}

namespace {

void report_lost(SerialPort& h, const char* why)
{
    h.lost = true;
    serial_device_lost(h.lost_why, why);
}

}  // namespace

uint8_t serial_write(SerialPort* h, const uint8_t* bytes, uint32_t count, quillan::Deadline deadline)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        if (h->stopped.load()) return SERIAL_IO_ERROR;
        // The descriptor does not block: a port whose output is held (flow
        // control, a device that stopped reading) is waited on here, where
        // the deadline and a stop end the wait.
        const ssize_t n = ::write(h->fd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (serial_errno_means_lost(errno)) report_lost(*h, errno_text(errno).c_str());
            return SERIAL_IO_ERROR;
        }
        if (deadline.expired()) return SERIAL_WRITE_STALLED;
        pollfd waits[2] = {{h->fd, POLLOUT, 0}, {h->wake_fd, POLLIN, 0}};
        const auto left = deadline.is_never() ? -1 : std::min<int64_t>(deadline.remaining().count(), 1000000);
        if (::poll(waits, 2, static_cast<int>(left)) < 0 && errno != EINTR) return SERIAL_IO_ERROR;
        if (waits[0].revents & (POLLERR | POLLHUP)) {
            if (!h->lost) report_lost(*h, "the device hung up");
            return SERIAL_IO_ERROR;
        }
    }
    return SERIAL_OK;
}

namespace {

// One call takes everything that has arrived (VMIN 0, VTIME 0: never waits).
// False when it brought nothing; a read error that means a gone device is
// reported.
bool read_arrived(SerialPort& h)
{
    if (h.stopped.load()) return false;
    const ssize_t n = ::read(h.fd, h.rx.bytes, sizeof h.rx.bytes);
    if (n > 0) {
        h.rx.next = 0;
        h.rx.end = static_cast<uint32_t>(n);
        return true;
    }
    if (n < 0 && serial_errno_means_lost(errno)) report_lost(h, errno_text(errno).c_str());
    return false;  // an idle line and a passing error alike
}

}  // namespace

// Asked first: a flush, even of nothing, wakes the other end of a pty, which
// then runs ahead of the request this drain comes before.
void serial_discard_arrived(SerialPort& h)
{
    int waiting = 0;
    if (h.stopped.load() || (ioctl(h.fd, FIONREAD, &waiting) == 0 && waiting == 0)) return;
    ioctl(h.fd, TCFLSH, TCIFLUSH);
}

uint8_t serial_wait(SerialPort* h, uint32_t max_ms)
{
    SERIAL_ASSERT_READY(h);
    if (h->stopped.load()) return SERIAL_WAIT_TIME;
    if (h->rx.next != h->rx.end) return SERIAL_WAIT_LINE;
    pollfd waits[2] = {{h->fd, POLLIN, 0}, {h->wake_fd, POLLIN, 0}};
    const pollfd& line = waits[0];
    timespec limit{static_cast<time_t>(max_ms / 1000), static_cast<long>(max_ms % 1000) * 1000000L};
    // A signal that ends the program ends the wait with it; any other
    // interruption returns early and the caller asks again.
    if (ppoll(waits, 2, max_ms == SERIAL_WAIT_FOREVER ? nullptr : &limit, nullptr) <= 0) return SERIAL_WAIT_TIME;
    if (h->stopped.load()) return SERIAL_WAIT_TIME;
    if (line.revents) {
        // The bytes go into the buffer, where the caller's reads find them.
        if (read_arrived(*h)) return SERIAL_WAIT_LINE;
        // A hung-up tty reads as nothing, like an idle one; the poll told.
        if (!h->lost && (line.revents & POLLHUP)) report_lost(*h, "the device hung up");
        if (h->lost) return SERIAL_WAIT_TIME;
        // Ready yet nothing to read: a line that failed without being gone.
        // The callers' loops would spin on it, so it is looked at again later.
        constexpr uint32_t FAILED_LINE_RETRY_MS = 10;
        counter_sleep_ms(max_ms < FAILED_LINE_RETRY_MS ? max_ms : FAILED_LINE_RETRY_MS);
        return SERIAL_WAIT_TIME;
    }
    return SERIAL_WAIT_TIME;
}

void serial_close(SerialPort* h)
{
    // Put back first, then free the slot: a signal in between finds it armed.
    restore_line(*h->restore);
    serial_slot_release(h->slot);
    ::close(h->fd);
    close_wake(*h);
    delete h;
}

SerialRxBuffer& serial_rx(SerialPort* h) { return h->rx; }
const std::string& serial_path(const SerialPort* h) { return h->path; }
bool serial_configured(const SerialPort* h) { return h->configured; }
uint32_t serial_rate(const SerialPort* h) { return h->rate; }
quillan::LineSettings serial_settings(const SerialPort* h) { return h->line; }
bool serial_lost(const SerialPort* h) { return h->lost || h->stopped.load(); }
const std::string& serial_lost_why(const SerialPort* h) { return h->lost_why; }
void serial_stop(SerialPort* h)
{
    h->stopped.store(true);
    const uint64_t one = 1;
    // write() is async-signal-safe; a full counter or pipe has woken the wait already.
    [[maybe_unused]] const ssize_t n = ::write(h->wake_write_fd, &one, sizeof one);
}
std::string serial_device_path(const char* name) { return posix_device_path(name); }

}  // namespace quillan::detail
