// The command line's view of a session's events: the text it has always
// printed, byte for byte, on standard output.
#pragma once

#include "quillan/events.h"

void console_report(const quillan::Event& event);
