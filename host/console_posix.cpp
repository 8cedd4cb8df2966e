// Placeholder until the serve loop's console lands.
#include "host/console.h"

void console_begin() {}
void console_end() {}
bool key_waiting() { return false; }
int read_key() { return 0; }
