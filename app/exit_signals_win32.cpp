#include <windows.h>

#include "app/exit_signals.h"

namespace {

// Runs on a thread of the system's own; ends the process as the signal
// handlers do elsewhere: 130 for Ctrl-C and Ctrl-Break, 129 for a closed
// console (a hang-up), 143 for log-off or shutdown.
BOOL WINAPI on_console_event(DWORD event)
{
    exit_signals_restore_all();
    UINT status = 143;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) status = 130;
    if (event == CTRL_CLOSE_EVENT) status = 129;
    // No exit handlers: the main thread may hold the stdio lock right now.
    TerminateProcess(GetCurrentProcess(), status);
    return TRUE;
}

}  // namespace

void exit_signals_install() { SetConsoleCtrlHandler(on_console_event, TRUE); }
