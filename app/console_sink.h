// The command line's view of a session's events: their console text on
// standard output, byte for byte.
#pragma once

#include "app/console_text.h"
// The event's console text on standard output.
void console_report(const quillan::Event& event);
