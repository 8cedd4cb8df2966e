// The catalogue of events and error codes (quillan/events.def) as tables,
// and what every reader of events shares: whether an event tells of a
// failure, an error code's name, and an event's lines as data.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quillan/export.h"
#include "quillan/events.h"
#include "quillan/result.h"

namespace QUILLAN_API quillan {

enum class Outcome : uint8_t { progress, failure };

struct NoteEntry {
    const char* name;   // the event stream's "what", Python's kind
    const char* group;  // the event stream's "event"
    Outcome outcome;
};
inline constexpr NoteEntry note_catalogue[] = {
#define QUILLAN_NOTE(name, group, outcome) {#name, #group, Outcome::outcome},
#include "quillan/events.def"
};

struct FailureEntry {
    const char* name;   // the event stream's "what", an entry of Python's `.steps`
    const char* group;  // the event stream's "event"
};
inline constexpr FailureEntry failure_catalogue[] = {
#define QUILLAN_FAILURE(name, group) {#name, #group},
#include "quillan/events.def"
};

struct ServedEntry {
    const char* name;
    const char* what;  // the event stream's "what": "served_" and the name
    Outcome outcome;
};
inline constexpr ServedEntry served_catalogue[] = {
#define QUILLAN_SERVED(name, outcome) {#name, "served_" #name, Outcome::outcome},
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
constexpr const FailureEntry& entry(Failure step) { return failure_catalogue[static_cast<size_t>(step)]; }
constexpr const ServedEntry& entry(event::Served what) { return served_catalogue[static_cast<size_t>(what)]; }
constexpr const ErrcEntry& entry(Errc code) { return errc_catalogue[static_cast<size_t>(code)]; }

// Whether the event tells that a step failed.
bool is_failure(const Event& event);

// One field of an event's line: a count, a flag, a text or a list of texts.
struct Field {
    const char* key;
    std::variant<uint64_t, bool, std::string_view, std::span<const std::string>> value;
};
// An event's lines as the event stream writes them and Python hands them on:
// the line's name (the stream's "event", Python's kind) and its fields in order.
// A repeated time-out gives two lines (timeout, retry); a stray reply and a
// block request give none.
using LineFn = std::function<void(const char* event, std::span<const Field> fields)>;
void event_lines(const Event& event, const LineFn& line);

}  // namespace quillan
