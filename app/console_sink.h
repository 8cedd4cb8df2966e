// The command line's view of a session's events: the text it has always
// printed, byte for byte.
#pragma once

#include <string>

#include "quillan/events.h"

// The event's console text.
std::string console_text(const quillan::Event& event);
// The event's console text on standard output.
void console_report(const quillan::Event& event);
