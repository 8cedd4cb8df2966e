// The console's own key queue: no mode to switch, no echo, no line buffering.
#include <conio.h>

#include "host/console.h"

void console_begin() {}
void console_end() {}
bool key_waiting() { return _kbhit() != 0; }
int read_key() { return _getch(); }
