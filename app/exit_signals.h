// Ctrl-C, termination, hang-up and Ctrl-backslash: put the ports and the
// terminal back as they were found, then end the process with 128 + the
// signal number (130, 143, 129, 131). A signal ignored at start stays ignored.
#pragma once

// A restorer runs inside the signal handler: async-signal-safe calls only.
using ExitRestorer = void (*)();

// The restorer of what the program switched (the terminal); null: none.
void exit_signals_set_restorer(ExitRestorer fn);
// Installs the platform's handlers once at start-up.
void exit_signals_install();
// Puts every open port back, then runs the restorers. Async-signal-safe.
void exit_signals_restore_all();
