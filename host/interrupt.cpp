/*
 * Keeps up to four restorers in a fixed table of atomic slots: threads fill and empty it, and the
 * signal handler walks it without locking or allocating.
 */
#include "host/interrupt.h"

#include <array>
#include <atomic>

namespace quillan::detail {

namespace {

// Read by the signal handler, written by whichever thread opens or closes.
std::array<std::atomic<InterruptRestorer>, 4> restorers{};

}  // namespace

void interrupt_add_restorer(InterruptRestorer fn)
{
    for (auto& slot : restorers)
        if (slot.load() == fn) return;
    for (auto& slot : restorers) {
        InterruptRestorer empty = nullptr;
        if (slot.compare_exchange_strong(empty, fn)) return;
        // A failed exchange puts the slot's holder into `empty`; if another thread has just added
        // the same fn, it needs no second slot.
        if (empty == fn) return;
    }
}

void interrupt_remove_restorer(InterruptRestorer fn)
{
    for (auto& slot : restorers) {
        InterruptRestorer expected = fn;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void interrupt_run_restorers()
{
    for (auto& slot : restorers) {
        // Loaded once, so that a removal between the test and the call cannot turn it into a null
        // call.
        InterruptRestorer f = slot.load();
        if (f) f();
    }
}

}  // namespace quillan::detail
