// The command line's view of a session's events: the text it has always
// printed, byte for byte.
#pragma once

#include "quillan/catalogue.h"

using quillan::console_text;
// The event's console text on standard output.
void console_report(const quillan::Event& event);
