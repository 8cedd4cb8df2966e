// The console's own key queue: no mode to switch, no echo, no line buffering.
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "app/console.h"

namespace {

// The messages carry their own line ends ("\n\r"); text mode would turn each
// "\n" into "\r\n", so captured output would differ from other platforms'.
const bool binary_streams = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace

void console_begin() { (void)binary_streams; }
void console_end() {}
bool key_waiting() { return _kbhit() != 0; }
int read_key() { return _getch(); }

bool output_terminal(TerminalSize& size)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
    // Cursor movement needs the console's terminal sequences.
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) && !SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(out, &info)) {
        size.columns = static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
        size.rows = static_cast<unsigned>(info.srWindow.Bottom - info.srWindow.Top + 1);
    }
    return true;
}
