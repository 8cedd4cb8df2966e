#include "host/interrupt.h"

#include <signal.h>
#include <unistd.h>

namespace {

void on_signal(int sig)
{
    interrupt_run_restorers();
    _exit(128 + sig);
}

}  // namespace

void interrupt_install()
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);  // the terminal that ran us was closed
}
