// The command line's words for what the library reports: each event's text,
// byte for byte, the text of each step of the catalogue, and the live
// table's state a note leaves. What the peer sent in them is shown printable.
#pragma once

#include <string>
#include <string_view>

#include "quillan/events.h"
#include "quillan/result.h"

// The text printed for the event.
std::string console_text(const quillan::Event& event);
const char* console_words(quillan::event::Note note);
const char* console_words(quillan::Failure step);
// One %s: the file's name.
const char* console_words(quillan::event::Served what);
// The live table's state from this note on; null: unchanged.
const char* live_state(quillan::event::Note note);
// A text from the peer as a terminal may show it: printable characters,
// UTF-8 among them, as they are; control characters and broken sequences as
// \xHH, so that none of them reaches the terminal.
std::string printable(std::string_view text);
