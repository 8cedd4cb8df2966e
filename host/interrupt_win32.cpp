#include <windows.h>

#include "host/interrupt.h"

namespace {

// Runs on a thread of the system's own; ends the process as the signal
// handlers do elsewhere: 130 for Ctrl-C and Ctrl-Break, 143 for a closed
// console, log-off or shutdown.
BOOL WINAPI on_console_event(DWORD event)
{
    interrupt_run_restorers();
    const UINT status = (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ? 130 : 143;
    // No exit handlers: the main thread may hold the stdio lock right now.
    TerminateProcess(GetCurrentProcess(), status);
    return TRUE;
}

}  // namespace

void interrupt_install() { SetConsoleCtrlHandler(on_console_event, TRUE); }
