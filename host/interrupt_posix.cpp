#include "host/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <array>

namespace {

std::array<volatile InterruptRestorer, 4> restorers{};

void on_signal(int sig)
{
    for (auto& fn : restorers) {
        InterruptRestorer f = fn;
        if (f) f();
    }
    _exit(128 + sig);
}

}  // namespace

void interrupt_add_restorer(InterruptRestorer fn)
{
    for (auto& slot : restorers)
        if (slot == fn) return;
    for (auto& slot : restorers)
        if (!slot) { slot = fn; return; }
}

void interrupt_remove_restorer(InterruptRestorer fn)
{
    for (auto& slot : restorers)
        if (slot == fn) slot = nullptr;
}

void interrupt_install()
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
