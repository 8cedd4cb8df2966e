// Ctrl-C, termination, hang-up and Ctrl-backslash: put the port and the
// terminal back as they were found, then end the process with 128 + the
// signal number (130, 143, 129, 131). A signal ignored at start stays ignored.
#pragma once

// A restorer runs inside the signal handler: async-signal-safe calls only.
using InterruptRestorer = void (*)();

// Registers a restorer (at most a handful; registering twice is harmless).
void interrupt_add_restorer(InterruptRestorer fn);
void interrupt_remove_restorer(InterruptRestorer fn);
// Installs the platform's handlers once at start-up; they run the restorers.
void interrupt_install();
void interrupt_run_restorers();
