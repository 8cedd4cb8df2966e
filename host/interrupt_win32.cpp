#include <windows.h>

#include <array>

#include "host/interrupt.h"

namespace {

std::array<volatile InterruptRestorer, 4> restorers{};

// Runs on a thread of the system's own; ends the process as the signal
// handlers do elsewhere: 130 for Ctrl-C and Ctrl-Break, 143 for a closed
// console, log-off or shutdown.
BOOL WINAPI on_console_event(DWORD event)
{
    for (auto& fn : restorers) {
        InterruptRestorer f = fn;
        if (f) f();
    }
    const UINT status = (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ? 130 : 143;
    // No exit handlers: the main thread may hold the stdio lock right now.
    TerminateProcess(GetCurrentProcess(), status);
    return TRUE;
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

void interrupt_install() { SetConsoleCtrlHandler(on_console_event, TRUE); }
