/*
 * Implements the serial line on POSIX terminals. One of the two open functions fills in the
 * descriptor and path, after which line_make_link can publish the path and line_set_pace can turn
 * on pacing. Paced sends wait on the monotonic clock and write through write_all, which relies on
 * the descriptor being non-blocking to notice a stalled peer. line_close releases whatever was
 * acquired, including after an open that failed halfway.
 */
#include "sim/line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t NS_PER_S = 1000000000ull;
constexpr uint64_t SPIN_NS = 60000;  // the last stretch of a wait is polled, not slept
constexpr int WRITE_STALL_MS = 1000;

struct RateCode {
    uint32_t baud;
    speed_t code;
};
constexpr std::array<RateCode, 11> RATE_CODES = {{
    {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
}};

bool make_raw(int fd, const speed_t* speed)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // One stop bit and no parity, with the eight data bits from cfmakeraw and the start bit, make
    // the 10 bits per byte that pacing counts.
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // A null speed, as the pseudo-terminal passes, leaves the speed setting alone.
    if (speed && (cfsetispeed(&t, *speed) != 0 || cfsetospeed(&t, *speed) != 0)) return false;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Writes all of it, waiting for room; false after a second without progress.
bool write_all(int fd, const uint8_t* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        // The limit applies to each wait, not to the whole transfer, so a slow peer that keeps
        // taking bytes does not fail. An interrupted poll returns -1 and simply leads to another
        // write attempt.
        if (::poll(&p, 1, WRITE_STALL_MS) == 0) return false;
    }
    return true;
}

}  // namespace

uint64_t clock_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * NS_PER_S + static_cast<uint64_t>(ts.tv_nsec);
}

void wait_until_ns(uint64_t t_ns)
{
    uint64_t now = clock_ns();
    // A target 1 ms away sleeps for about 940 us and polls the last 60. The test also ensures that
    // the subtraction below cannot wrap.
    if (now + SPIN_NS < t_ns) {
        const uint64_t sleep_to = t_ns - SPIN_NS;
        timespec ts{static_cast<time_t>(sleep_to / NS_PER_S), static_cast<long>(sleep_to % NS_PER_S)};
        // The deadline is absolute, so resuming after a signal does not lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (clock_ns() < t_ns) {
    }
}

bool line_open_pty(Line& line)
{
    line.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after grantpt and unlockpt have succeeded.
    if (line.fd < 0 || grantpt(line.fd) != 0 || unlockpt(line.fd) != 0) {
        std::fprintf(stderr, "quillan-board: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    const char* name = ptsname(line.fd);
    if (name) line.path = name;
    line.slave_keep = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (line.slave_keep < 0 || !make_raw(line.slave_keep, nullptr) || !make_raw(line.fd, nullptr)) {
        std::fprintf(stderr, "quillan-board: cannot set up the pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    // write_all and line_read both expect EAGAIN rather than a blocked call.
    fcntl(line.fd, F_SETFL, fcntl(line.fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool line_open_device(Line& line, const std::string& path, uint32_t baud)
{
    const RateCode* rate = nullptr;
    for (const RateCode& r : RATE_CODES)
        if (r.baud == baud) rate = &r;
    if (!rate) {
        std::fprintf(stderr, "quillan-board: a serial device cannot run at %lu baud\n", static_cast<unsigned long>(baud));
        return false;
    }
    line.path = path;
    // O_NONBLOCK also keeps the open from waiting for a carrier signal, as CLOCAL is not set until
    // make_raw.
    line.fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd < 0) {
        std::fprintf(stderr, "quillan-board: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!make_raw(line.fd, &rate->code)) {
        std::fprintf(stderr, "quillan-board: cannot configure %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // Drops bytes queued before the new settings took effect.
    tcflush(line.fd, TCIOFLUSH);
    return true;
}

bool line_make_link(Line& line, const std::string& link_path)
{
    struct stat st{};
    // lstat examines the link itself, so a stale link is found even when its target is gone.
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {  // never replace a file of the user's
            std::fprintf(stderr, "quillan-board: %s exists and is not a symlink\n", link_path.c_str());
            return false;
        }
        ::unlink(link_path.c_str());  // left over from a board that did not end cleanly
    }
    // The link points at line.path, so the line must be opened first.
    if (::symlink(line.path.c_str(), link_path.c_str()) != 0) {
        std::fprintf(stderr, "quillan-board: cannot make the link %s: %s\n", link_path.c_str(), std::strerror(errno));
        return false;
    }
    // Recorded only on success, so line_close never removes a path this call did not create.
    line.link = link_path;
    return true;
}

void line_close(Line& line)
{
    if (!line.link.empty()) ::unlink(line.link.c_str());
    line.link.clear();
    if (line.slave_keep >= 0) ::close(line.slave_keep);
    if (line.fd >= 0) ::close(line.fd);
    // With the descriptors at -1 and the link cleared, closing again does nothing.
    line.slave_keep = line.fd = -1;
}

void line_set_pace(Line& line, uint32_t baud)
{
    // Adding half the baud rounds to the nearest: 9600 baud gives 1041667 ns.
    line.byte_ns = baud ? (10 * NS_PER_S + baud / 2) / baud : 0;
}

long line_read(Line& line, uint8_t* buf, size_t size)
{
    const ssize_t n = ::read(line.fd, buf, size);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
}

bool line_send(Line& line, const uint8_t* bytes, size_t count)
{
    if (line.byte_ns == 0) return write_all(line.fd, bytes, count);
    // Byte k is handed over when its last bit would have arrived: t0 + (k + 1) byte times.
    // Bytes already due go out together, so a late start catches up instead of adding up.
    const uint64_t t0 = std::max(clock_ns(), line.free_at_ns);
    size_t k = 0;
    while (k < count) {
        uint64_t at = t0 + (k + 1) * line.byte_ns;
        // Ticks are multiples of packet_ns on the clock itself, not counted from t0. With a 1 ms
        // period, 2.3 ms becomes 3 ms, and so does exactly 2 ms.
        if (line.packet_ns) at = (at / line.packet_ns + 1) * line.packet_ns;
        wait_until_ns(at);
        const uint64_t now = clock_ns();
        // The wait has passed byte k's due time, so due is at least k + 1 and the loop always
        // advances. At 86806 ns per byte, waking 200000 ns after t0 releases two bytes.
        size_t due = static_cast<size_t>((now - t0) / line.byte_ns);
        if (due > count) due = count;
        if (!write_all(line.fd, bytes + k, due - k)) return false;
        k = due;
    }
    // Taken from the schedule rather than the clock, so a late wake-up does not push back the next
    // send.
    line.free_at_ns = t0 + count * line.byte_ns;
    return true;
}

uint64_t Line::now_ns() { return clock_ns(); }
// The leading :: selects the free function; without it the method would call itself.
void Line::wait_until_ns(uint64_t t_ns) { ::wait_until_ns(t_ns); }
bool Line::send(const uint8_t* bytes, size_t count) { return line_send(*this, bytes, count); }

void Line::drain()
{
    uint8_t junk[512];
    // Stops on an empty line and on a lost one alike, so a loss is not reported from here.
    while (line_read(*this, junk, sizeof junk) > 0) {
    }
}
