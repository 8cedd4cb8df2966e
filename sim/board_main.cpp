// quillan-board: a simulated board on a pseudo-terminal (or a serial device),
// with a bootloader, an application and NOR flash, for tests, CI and demos.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/board.h"
#include "sim/board_driver.h"
#include "sim/board_options.h"
#include "sim/event_log.h"
#include "sim/flash.h"
#include "sim/line.h"

namespace {

// The handler writes to end 1 and run() polls end 0, so a signal that lands between run()'s test
// of stop_requested and its ppoll still wakes the ppoll. Both stay -1 until install_signals() has
// made the pipe.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
    stop_requested = 1;
    // write() can change errno under the code the signal interrupted, such as run() about to test
    // it after ppoll.
    const int saved = errno;
    const char b = 1;
    // A failed write on a full pipe loses nothing: the bytes already in it keep the read end
    // ready.
    if (::write(signal_pipe[1], &b, 1) < 0) {
    }
    errno = saved;
}

bool install_signals()
{
    // Made before the handlers are set, since they write to it, and non-blocking so that a full
    // pipe cannot hang the handler.
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);  // a background board reading its terminal gets EIO instead of stopping
    return true;
}

// The end of standard input stops the board only when it can end: a pipe,
// socket or terminal. /dev/null or a file (a background job) would end it at once.
bool stdin_watched()
{
    struct stat st{};
    if (fstat(STDIN_FILENO, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
}

// Returns the exit status: 0 for a signal or the end of input, 1 when polling fails or the line is
// lost. Closing and saving are left to main.
int run(BoardDriver& sim, Line& line)
{
    bool watch_stdin = stdin_watched();
    for (;;) {
        board_driver_tick(sim);
        // Built anew on each pass, so revents are 0 when ppoll is interrupted. A negative
        // descriptor is skipped by ppoll.
        pollfd fds[3] = {{line.fd, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
        if (stop_requested) return 0;
        timespec wait{};
        timespec* timeout = nullptr;
        // With no bytes coming, only this timeout gets a reboot ended on time. With 1.5 s left,
        // wait is {1, 500000000}; a deadline already past gives {0, 0}, and the tick of a
        // following pass ends the reboot.
        if (sim.rebooting) {
            const uint64_t now = clock_ns();
            const uint64_t left = sim.reboot_end_ns > now ? sim.reboot_end_ns - now : 0;
            wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            timeout = &wait;
        }
        if (ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR) {
            std::fprintf(stderr, "quillan-board: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (stop_requested) return 0;
        if (fds[2].revents) {
            char buf[256];
            // The input itself is thrown away, but it must be read or the descriptor stays ready
            // and the loop spins.
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n == 0) return 0;
            if (n < 0 && errno != EINTR && errno != EAGAIN) watch_stdin = false;  // e.g. EIO in the background
        }
        // Tested ahead of the hang-up, so bytes still waiting when the other end closes reach the
        // board first.
        if (fds[0].revents & POLLIN) {
            uint8_t buf[1024];
            const long n = line_read(line, buf, sizeof buf);
            if (n > 0) board_driver_take(sim, buf, static_cast<size_t>(n), clock_ns());
            if (n < 0) {
                std::fprintf(stderr, "quillan-board: the line %s is gone\n", line.path.c_str());
                return 1;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            std::fprintf(stderr, "quillan-board: the line %s is gone\n", line.path.c_str());
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    BoardDriver sim;
    Line line;
    sim.start_ns = clock_ns();
    const int parsed = board_parse_options(argc, argv, sim.set);
    if (parsed != 0) return parsed < 0 ? 0 : 1;

    board_init(sim.board, sim.set.board);
    if (!sim.set.flash_file.empty() && flash_load(sim.board.flash, sim.set.flash_file) == FLASH_LOAD_ERROR) {
        std::fprintf(stderr, "quillan-board: cannot load %s (unreadable, or larger than 1 MiB)\n",
                     sim.set.flash_file.c_str());
        return 1;
    }
    for (const auto& [addr, value] : sim.set.stuck) flash_stick(sim.board.flash, addr, value);
    if (!sim.set.log_file.empty() && !log_open(sim.log, sim.set.log_file)) {
        std::fprintf(stderr, "quillan-board: cannot write the log %s: %s\n", sim.set.log_file.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Done before the path is printed: a parent that reads it and sends SIGTERM at once still gets
    // the orderly stop that writes the flash file.
    if (!install_signals()) return 1;
    // Sleeps end when asked, not up to 50 us later: the line's timing rests on them.
    prctl(PR_SET_TIMERSLACK, 1UL);

    const bool opened = sim.set.device.empty()
                            ? line_open_pty(line)
                            : line_open_device(line, sim.set.device, sim.set.baud ? sim.set.baud : 115200);
    if (!opened || (!sim.set.link.empty() && !line_make_link(line, sim.set.link))) {
        line_close(line);
        log_close(sim.log);
        return 1;
    }
    line_set_pace(line, sim.set.baud);
    if (sim.set.baud) line.packet_ns = uint64_t{sim.set.packet_ms} * 1000000;
    std::printf("%s\n", line.path.c_str());
    // Standard output to a pipe is buffered, and a parent waiting for the path would not see it
    // without the flush.
    std::fflush(stdout);
    const uint64_t seed = clock_ns() ^ (uint64_t{static_cast<uint32_t>(getpid())} << 32);
    // Only a pty with a rate has its incoming bytes modelled; a real device has already spent that
    // time on its wire.
    board_driver_start(sim, line, sim.set.device.empty() && sim.set.baud != 0, seed);

    int status = run(sim, line);
    line_close(line);
    log_close(sim.log);
    // Also reached when run() failed, so a lost line does not cost the flash contents.
    if (!sim.set.flash_file.empty() && !flash_save(sim.board.flash, sim.set.flash_file)) {
        std::fprintf(stderr, "quillan-board: cannot write %s: %s\n", sim.set.flash_file.c_str(), std::strerror(errno));
        status = 1;
    }
    return status;
}
