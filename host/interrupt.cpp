#include "host/interrupt.h"

#include <array>

namespace {

std::array<volatile InterruptRestorer, 4> restorers{};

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

void interrupt_run_restorers()
{
    for (auto& fn : restorers) {
        InterruptRestorer f = fn;
        if (f) f();
    }
}
