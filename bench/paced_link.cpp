// A serial line between two programs for the benchmarks: two pseudo-terminal
// pairs whose master ends it joins, each direction paced like a UART at the
// given rate (10 bits per byte, every byte after the one before it). Prints
// the two devices, one per line, and runs until its standard input ends or
// it gets SIGTERM. With a record file it also writes every read it makes
// there, one line each: microseconds since start, the lane (0: from the first
// device to the second, 1: back) and the bytes in hex.
// Two delivery shapes: trickled (the default) hands each byte over when it has
// crossed the line, as a UART does; --whole hands over what one write put on
// the line in one piece once its last byte has crossed, as a USB adapter
// delivers a packet.
//   paced_link [--whole] BAUD [RECORD]        (BAUD 0: no pacing)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

uint64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

struct End {
    int master = -1;
    int slave_keep = -1;  // keeps the line up while the program on it reopens it
    std::string path;
};

End open_end()
{
    End e;
    e.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (e.master < 0 || grantpt(e.master) != 0 || unlockpt(e.master) != 0) {
        std::perror("posix_openpt");
        std::exit(1);
    }
    e.path = ptsname(e.master);
    e.slave_keep = open(e.path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(e.slave_keep, &t);
    cfmakeraw(&t);
    tcsetattr(e.slave_keep, TCSANOW, &t);
    tcgetattr(e.master, &t);
    cfmakeraw(&t);
    tcsetattr(e.master, TCSANOW, &t);
    return e;
}

struct Lane {
    int from = -1, to = -1;
    std::deque<std::pair<uint64_t, uint8_t>> queue;  // byte and the time it has crossed the line
    uint64_t line_free = 0;                           // when the last queued byte has crossed
};

void deliver(Lane& l, uint64_t now)
{
    std::vector<uint8_t> due;
    while (!l.queue.empty() && l.queue.front().first <= now) {
        due.push_back(l.queue.front().second);
        l.queue.pop_front();
    }
    size_t done = 0;
    while (done < due.size()) {
        const ssize_t n = write(l.to, due.data() + done, due.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // What the receiving pty could not take yet goes first next time.
    for (size_t i = due.size(); i > done; --i) l.queue.emplace_front(now, due[i - 1]);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool whole = argc > 1 && std::string(argv[1]) == "--whole";
    if (whole) {
        --argc;
        ++argv;
    }
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: paced_link [--whole] BAUD [RECORD]\n");
        return 2;
    }
    char* end = nullptr;
    const uint64_t baud = std::strtoull(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0') {
        std::fprintf(stderr, "paced_link: not a rate: %s\n", argv[1]);
        return 2;
    }
    std::FILE* record = nullptr;
    if (argc == 3 && !(record = std::fopen(argv[2], "w"))) {
        std::perror(argv[2]);
        return 1;
    }
    const uint64_t byte_ns = baud ? (uint64_t{10} * 1000000000u + baud / 2) / baud : 0;
    prctl(PR_SET_TIMERSLACK, 1UL);  // wake-ups to the microsecond, not the default 50 us
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    End a = open_end(), b = open_end();
    std::printf("%s\n%s\n", a.path.c_str(), b.path.c_str());
    std::fflush(stdout);

    Lane lanes[2];
    lanes[0].from = a.master;
    lanes[0].to = b.master;
    lanes[1].from = b.master;
    lanes[1].to = a.master;
    bool watch_stdin = true;
    const uint64_t start = now_ns();
    while (!stop) {
        uint64_t now = now_ns();
        uint64_t next = UINT64_MAX;
        for (Lane& l : lanes) {
            deliver(l, now);
            if (!l.queue.empty() && l.queue.front().first < next) next = l.queue.front().first;
        }
        pollfd p[3] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}, {watch_stdin ? 0 : -1, POLLIN, 0}};
        timespec wait{};
        timespec* timeout = nullptr;
        if (next != UINT64_MAX) {
            const uint64_t left = next > now ? next - now : 0;
            wait = {static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
            timeout = &wait;
        }
        if (ppoll(p, 3, timeout, nullptr) < 0 && errno != EINTR) break;
        if (p[2].revents) {
            char buf[64];
            if (read(0, buf, sizeof buf) <= 0) {
                watch_stdin = false;
                stop = 1;
            }
        }
        now = now_ns();
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            Lane& l = lanes[i];
            uint8_t buf[4096];
            const ssize_t n = read(l.from, buf, sizeof buf);
            if (record && n > 0) {
                std::fprintf(record, "%llu %d ", static_cast<unsigned long long>((now - start) / 1000u), i);
                for (ssize_t k = 0; k < n; ++k) std::fprintf(record, "%02x", static_cast<unsigned>(buf[k]));
                std::fputc('\n', record);
            }
            if (n <= 0) continue;
            // A byte starts when the line is free and has crossed one byte time later.
            const uint64_t first = l.line_free > now ? l.line_free : now;
            l.line_free = first + static_cast<uint64_t>(n) * byte_ns;
            for (ssize_t k = 0; k < n; ++k)
                l.queue.emplace_back(whole ? l.line_free : first + static_cast<uint64_t>(k + 1) * byte_ns, buf[k]);
        }
    }
    if (record) std::fclose(record);
    return 0;
}
