#include "app/exit_signals.h"

#include <array>
#include <atomic>

#include "quillan/port.h"

namespace {

// Read by the signal handler, written by whichever thread switches the terminal.
std::array<std::atomic<ExitRestorer>, 4> restorers{};

}  // namespace

void exit_signals_add_restorer(ExitRestorer fn)
{
    for (auto& slot : restorers)
        if (slot.load() == fn) return;
    for (auto& slot : restorers) {
        ExitRestorer empty = nullptr;
        if (slot.compare_exchange_strong(empty, fn)) return;
        if (empty == fn) return;
    }
}

void exit_signals_remove_restorer(ExitRestorer fn)
{
    for (auto& slot : restorers) {
        ExitRestorer expected = fn;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void exit_signals_restore_all()
{
    quillan::restore_ports_for_exit();
    for (auto& slot : restorers) {
        ExitRestorer f = slot.load();
        if (f) f();
    }
}
