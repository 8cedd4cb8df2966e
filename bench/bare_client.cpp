// The yardstick for the download figures: replays the requests a quillan run
// sent, against the same board, doing nothing but what the exchange needs.
// It writes each request, then sleeps in poll() until its reply's bytes have
// arrived and reads them, and goes straight on to the next request. Pauses
// that quillan took on purpose between exchanges are kept.
//   bare_client PORT BAUD SCRIPT
// SCRIPT has one exchange per line: "PAUSE_US REPLY_BYTES REQUEST_HEX".
// Prints "EXCHANGES WALL_S" on stdout; exits 1 when a reply does not come.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Exchange {
    uint64_t pause_us = 0;
    size_t reply_bytes = 0;
    std::vector<uint8_t> request;
};

bool load_script(const char* path, std::vector<Exchange>& out)
{
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    unsigned long long pause = 0;
    unsigned long reply = 0;
    char hex[2 * 1024 + 2];
    bool ok = true;
    while (std::fscanf(f, "%llu %lu %2049s", &pause, &reply, hex) == 3) {
        const size_t len = std::strlen(hex);
        if (len % 2 != 0 || len == 0 || len > 2 * 1024) {
            ok = false;
            break;
        }
        Exchange e{pause, reply, {}};
        for (size_t i = 0; i < len; i += 2) {
            unsigned byte = 0;
            if (std::sscanf(hex + i, "%2x", &byte) != 1) ok = false;
            e.request.push_back(static_cast<uint8_t>(byte));
        }
        out.push_back(std::move(e));
    }
    ok = ok && std::feof(f);
    std::fclose(f);
    return ok && !out.empty();
}

double seconds_since(const timespec& t0)
{
    timespec t1{};
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

bool wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, 5000) == 1 && !(p.revents & (POLLERR | POLLNVAL));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bare_client PORT BAUD SCRIPT\n");
        return 2;
    }
    std::vector<Exchange> script;
    if (!load_script(argv[3], script)) {
        std::fprintf(stderr, "bare_client: cannot read the script %s\n", argv[3]);
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        std::fprintf(stderr, "bare_client: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    cfmakeraw(&t);
    // The rate matters to a real UART only; a pty takes any.
    speed_t speed = B115200;
    if (std::strtoul(argv[2], nullptr, 10) == 921600) speed = B921600;
    cfsetspeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);

    uint8_t buf[1024];
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    size_t done = 0;
    for (const Exchange& e : script) {
        if (e.pause_us) {
            const timespec pause{static_cast<time_t>(e.pause_us / 1000000u),
                                 static_cast<long>(e.pause_us % 1000000u) * 1000};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        }
        size_t sent = 0;
        while (sent < e.request.size()) {
            const ssize_t n = write(fd, e.request.data() + sent, e.request.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if ((n < 0 && errno != EAGAIN && errno != EINTR) || !wait_for(fd, POLLOUT))
                break;
        }
        // Exactly the reply's bytes: a byte more would belong to no request.
        size_t got = 0;
        while (sent == e.request.size() && got < e.reply_bytes) {
            if (!wait_for(fd, POLLIN)) break;
            const size_t want = e.reply_bytes - got < sizeof buf ? e.reply_bytes - got : sizeof buf;
            const ssize_t n = read(fd, buf, want);
            if (n > 0)
                got += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        if (sent < e.request.size() || got < e.reply_bytes) {
            std::fprintf(stderr, "bare_client: exchange %zu of %zu: sent %zu of %zu bytes, received %zu of %zu\n",
                         done + 1, script.size(), sent, e.request.size(), got, e.reply_bytes);
            std::printf("%zu %.6f\n", done, seconds_since(t0));
            return 1;
        }
        ++done;
    }
    std::printf("%zu %.6f\n", done, seconds_since(t0));
    close(fd);
    return 0;
}
