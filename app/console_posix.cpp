// Keys from standard input. A terminal is switched to non-canonical input
// without echo (signals stay on, so Ctrl-C still interrupts); a pipe or a
// file gives each byte as a key, and its end gives no key at all.
#include "app/console.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "app/exit_signals.h"

namespace {

termios saved_termios{};
volatile bool terminal_switched = false;
bool input_ended = false;
bool stdin_is_tty = false;
bool key_pending = false;
unsigned char pending_key = 0;

// Also runs inside the signal handler: tcsetattr is async-signal-safe.
void restore_terminal()
{
    if (terminal_switched) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        terminal_switched = false;
    }
}

// A background job must not touch or read its terminal (it would be stopped).
bool in_background()
{
    const pid_t fg = tcgetpgrp(STDIN_FILENO);
    return fg != -1 && fg != getpgrp();
}

}  // namespace

void console_begin()
{
    input_ended = false;
    key_pending = false;
    stdin_is_tty = isatty(STDIN_FILENO) == 1;
    if (!stdin_is_tty || in_background() || terminal_switched) return;
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    saved_termios = t;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    exit_signals_set_restorer(restore_terminal);
    static bool at_exit_registered = false;
    if (!at_exit_registered) {
        std::atexit(restore_terminal);
        at_exit_registered = true;
    }
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) terminal_switched = true;
}

void console_end()
{
    restore_terminal();
    exit_signals_set_restorer(nullptr);
}

bool key_waiting()
{
    if (key_pending) return true;
    if (input_ended) return false;
    if (stdin_is_tty && in_background()) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready <= 0) return false;
    if (p.revents & POLLNVAL) {  // no standard input at all
        input_ended = true;
        return false;
    }
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) {
        pending_key = c;
        key_pending = true;
        return true;
    }
    // End of a pipe or file; a terminal in non-canonical mode ends here only
    // when it has hung up (closed, with SIGHUP ignored).
    if (n == 0 && (!stdin_is_tty || (p.revents & POLLHUP))) input_ended = true;
    // Input that cannot be read (opened write-only, as nohup leaves it) gives
    // no keys either; it would stay ready for every wait.
    if (n < 0 && errno != EAGAIN && errno != EINTR) input_ended = true;
    return false;
}

int read_key()
{
    if (!key_waiting()) return 0;
    key_pending = false;
    return pending_key;
}

bool output_terminal(TerminalSize& size)
{
    if (!isatty(STDOUT_FILENO)) return false;
    winsize w{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0) {
        if (w.ws_col > 0) size.columns = w.ws_col;
        if (w.ws_row > 0) size.rows = w.ws_row;
    }
    return true;
}
