#include "app/exit_signals.h"

#include <signal.h>
#include <unistd.h>

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_signal(int sig)
{
    exit_signals_restore_all();
    _exit(128 + sig);
}

}  // namespace

void exit_signals_install()
{
    // A reader that goes away (`| head`) must not stop an update half-way:
    // console writes then fail and the run goes on to its own end.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : ENDING_SIGNALS) sigaddset(&sa.sa_mask, sig);  // one restore at a time
    for (int sig : ENDING_SIGNALS) {
        // A signal ignored at start (nohup, a script's background job) stays
        // ignored, as shells and daemons leave it.
        struct sigaction inherited{};
        if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);  // SIGHUP: the terminal was closed; SIGQUIT: Ctrl-backslash
    }
}
