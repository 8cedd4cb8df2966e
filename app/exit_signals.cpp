#include "app/exit_signals.h"

#include <atomic>

#include "quillan/port.h"

namespace {

// The terminal's restorer while it is switched: the program's only one. Read
// by the signal handler, written by the thread that switches the terminal.
std::atomic<ExitRestorer> restorer{nullptr};

}  // namespace

void exit_signals_set_restorer(ExitRestorer fn) { restorer.store(fn); }

void exit_signals_restore_all()
{
    quillan::restore_ports_for_exit();
    if (const ExitRestorer f = restorer.load()) f();
}
