// The catalogue of events and error codes (quillan/events.def) as tables,
// and what every reader of events shares: the command line's text of an
// event, whether it tells of a failure, and an error code's name.
#pragma once

#include <cstddef>
#include <string>

#include "quillan/events.h"
#include "quillan/result.h"

namespace quillan {

enum class Outcome : uint8_t { progress, failure };

struct NoteEntry {
    const char* name;   // the event stream's "what", Python's kind
    const char* group;  // the event stream's "event"
    Outcome outcome;
    const char* live;  // the live table's state from then on; null: unchanged
    const char* console;
};
inline constexpr NoteEntry note_catalogue[] = {
#define QUILLAN_NOTE(name, group, outcome, live, console) {#name, #group, Outcome::outcome, live, console},
#include "quillan/events.def"
};

struct ServedEntry {
    const char* name;  // the event stream's "what" is "served_" and this
    Outcome outcome;
    const char* console;  // one %s: the file's name
};
inline constexpr ServedEntry served_catalogue[] = {
#define QUILLAN_SERVED(name, outcome, console) {#name, Outcome::outcome, console},
#include "quillan/events.def"
};

struct ErrcEntry {
    const char* name;
    const char* family;  // port, lost, timeout, refused, verify, file, image, other
};
inline constexpr ErrcEntry errc_catalogue[] = {
#define QUILLAN_ERRC(name, family) {#name, #family},
#include "quillan/events.def"
};

constexpr const NoteEntry& entry(event::Note note) { return note_catalogue[static_cast<size_t>(note)]; }
constexpr const ServedEntry& entry(event::Served what) { return served_catalogue[static_cast<size_t>(what)]; }
constexpr const ErrcEntry& entry(Errc code) { return errc_catalogue[static_cast<size_t>(code)]; }

// The text the command line prints for the event, byte for byte.
std::string console_text(const Event& event);
// Whether the event tells that a step failed.
bool is_failure(const Event& event);

}  // namespace quillan
