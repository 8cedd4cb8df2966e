/*
 * Writes an event's console text to standard output in one call.
 */
#include "app/console_sink.h"

#include <cstdio>

void console_report(const quillan::Event& event)
{
    const std::string text = console_text(event);
    std::fwrite(text.data(), 1, text.size(), stdout);
}
