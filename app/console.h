// Console keys without waiting: a terminal in non-canonical mode without
// echo, or each byte of piped input as a key.
#pragma once

#include <cstdint>

void console_begin();          // switch the terminal, if any; restore at exit and on signals
void console_end();            // restore the terminal
bool key_waiting();            // never blocks
int read_key();                // code of the waiting key

struct TerminalSize {
    unsigned columns = 80;
    unsigned rows = 24;
};
// Whether standard output is a terminal that takes cursor movement, and then its size.
bool output_terminal(TerminalSize& size);
