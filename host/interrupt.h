// What puts open ports back as they were found when the process ends on a
// signal: the program's own handler runs them (restore_ports_for_exit).
#pragma once

namespace quillan::detail {

// A restorer runs inside the signal handler: async-signal-safe calls only.
using InterruptRestorer = void (*)();

// Registers a restorer (at most a handful; registering twice is harmless).
void interrupt_add_restorer(InterruptRestorer fn);
void interrupt_remove_restorer(InterruptRestorer fn);
void interrupt_run_restorers();

}  // namespace quillan::detail
