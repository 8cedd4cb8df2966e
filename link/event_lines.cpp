// Each event as the lines of the event stream (and Python's events): the
// line's name and its fields, in the order the stream writes them; and
// which events tell of a failure.
#include <array>
#include <variant>

#include "quillan/catalogue.h"

namespace quillan {

namespace {

using namespace event;

// The template at the end takes each event type without an overload of its own, since a
// non-template match wins over an equal template one. A new event type that tells of a failure
// therefore compiles without an entry here and counts as no failure.
struct Failed {
    // The catalogue entry decides, and Lines reads the same entry for its ok field. Lines compares
    // with Outcome::progress instead, so an outcome that is neither would give ok false without
    // counting as a failure.
    bool operator()(const Notice& e) const { return entry(e.note).outcome == Outcome::failure; }
    bool operator()(const ServedFile& e) const { return entry(e.what).outcome == Outcome::failure; }
    bool operator()(const SectorErased& e) const { return !e.ok; }
    bool operator()(const Verify& e) const { return e.phase == VerifyPhase::failed; }
    bool operator()(const FileCheck& e) const { return !e.ok; }
    bool operator()(const SizeMismatch&) const { return true; }
    bool operator()(const LocalCreateFailed&) const { return true; }
    bool operator()(const ShortReply&) const { return true; }
    bool operator()(const FileCheckRefused&) const { return true; }
    bool operator()(const PortLost&) const { return true; }
    template <class Other>
    bool operator()(const Other&) const
    {
        return false;
    }
};

// The switch has no default, so a compiler that warns of unhandled enumerators can point at a new
// one.
const char* transfer_name(Transfer t)
{
    switch (t) {
    case Transfer::put: return "put";
    case Transfer::get: return "get";
    case Transfer::served_in: return "served_in";
    case Transfer::served_out: return "served_out";
    }
    // Reached only by a value that no case names; without it the function would end with no return
    // value.
    return "unknown";
}

const char* verify_phase(VerifyPhase p)
{
    switch (p) {
    case VerifyPhase::started: return "started";
    case VerifyPhase::ok: return "ok";
    case VerifyPhase::failed: return "failed";
    }
    return "unknown";
}

// Finds the length by scanning to the terminating zero, so text must not be null. The view borrows
// the text and does not own it.
std::string_view sv(const char* text) { return text; }

// Has no catch-all, unlike Failed: a new alternative of Event does not compile unless an overload
// here accepts it. An overload with an empty body is how an event is kept out of the stream.
struct Lines {
    // Held by reference, so a Lines must not outlive the callback it was built from.
    const LineFn& line;

    // N is deduced from the array, so one helper serves lines of any length. The array is a
    // temporary of the calling overload and its views borrow from the event, so a callback that
    // keeps a field must copy it.
    template <size_t N>
    void emit(const char* name, const std::array<Field, N>& fields) const
    {
        line(name, fields);
    }

    void operator()(const ReplyTimeout& e) const
    {
        // The braces accept only a conversion that cannot lose a value, so a counter that became
        // signed would stop compiling here.
        emit("timeout", std::array<Field, 5>{{{"rx_count", uint64_t{e.rx_count}},
                                              {"tx_count", uint64_t{e.tx_count}},
                                              {"command", uint64_t{e.command}},
                                              {"attempt", uint64_t{e.attempt}},
                                              {"attempts", uint64_t{e.attempts}}}});
        // Attempt 1 of 3 gives a timeout line with attempt 1, then a retry line with attempt 2;
        // attempt 3 of 3 gives the timeout line alone. The attempt is widened before the 1 is
        // added, so the sum cannot wrap at the field's own width.
        if (e.attempt < e.attempts)
            emit("retry", std::array<Field, 3>{{{"command", uint64_t{e.command}},
                                                {"attempt", uint64_t{e.attempt} + 1},
                                                {"attempts", uint64_t{e.attempts}}}});
    }
    // A stray reply only tells the console's reader about the line; the wait goes on.
    void operator()(const ForeignReply&) const {}
    void operator()(const VersionSeen& e) const
    {
        // The choice is two-way: any state but bootloader is written as application.
        emit("version", std::array<Field, 2>{{{"state", sv(e.state == BoardState::bootloader ? "bootloader"
                                                                                              : "application")},
                                              {"text", std::string_view(e.text)}}});
    }
    void operator()(const SectorErased& e) const
    {
        emit("erase", std::array<Field, 2>{{{"address", uint64_t{e.address}}, {"ok", e.ok}}});
    }
    void operator()(const BlockWritten& e) const
    {
        // Shares the line name with block reads; only the access field tells the two apart.
        emit("block", std::array<Field, 4>{{{"access", sv("write")},
                                            {"address", uint64_t{e.address}},
                                            {"bytes_done", e.bytes_done},
                                            {"bytes_total", e.bytes_total}}});
    }
    void operator()(const Verify& e) const
    {
        // Carries no ok field: a reader learns the outcome from the phase, and Failed looks at the
        // same phase.
        emit("verify", std::array<Field, 2>{{{"phase", sv(verify_phase(e.phase))}, {"address", uint64_t{e.address}}}});
    }
    void operator()(const ReadoutStarted& e) const
    {
        emit("file", std::array<Field, 3>{
                         {{"what", sv("readout_started")}, {"name", std::string_view(e.path)}, {"ok", true}}});
    }
    void operator()(const BlockCount& e) const
    {
        emit("block", std::array<Field, 2>{{{"what", sv("block_count")}, {"blocks", uint64_t{e.blocks}}}});
    }
    // The request for a block; its reply gives the line.
    void operator()(const BlockReading&) const {}
    void operator()(const BlockRead& e) const
    {
        emit("block", std::array<Field, 4>{{{"access", sv("read")},
                                            {"address", uint64_t{e.address}},
                                            {"bytes_done", e.bytes_done},
                                            {"bytes_total", e.bytes_total}}});
    }
    void operator()(const LocalFileOpening& e) const
    {
        // ok is fixed to true because this line announces the opening; a file that could not be
        // created has its own event with ok false.
        emit("file", std::array<Field, 4>{{{"what", sv("local_file_opening")},
                                           {"name", std::string_view(e.name)},
                                           {"access", sv(e.access == FileAccess::read ? "read" : "write")},
                                           {"ok", true}}});
    }
    void operator()(const FileProgress& e) const
    {
        // The byte counts go in unconverted, and there is no ok field, as progress has no outcome.
        emit("file", std::array<Field, 4>{{{"what", sv("progress")},
                                           {"transfer", sv(transfer_name(e.transfer))},
                                           {"bytes_done", e.bytes_done},
                                           {"bytes_total", e.bytes_total}}});
    }
    void operator()(const RemoteFileFound& e) const
    {
        emit("file", std::array<Field, 3>{
                         {{"what", sv("remote_file_found")}, {"size", uint64_t{e.size}}, {"ok", true}}});
    }
    void operator()(const DirectoryListed& e) const
    {
        // The entries are viewed in place, not copied. An empty listing still gives its line, with
        // an empty list and ok true.
        emit("file", std::array<Field, 4>{{{"what", sv("directory_listed")},
                                           {"name", std::string_view(e.path)},
                                           {"entries", std::span<const std::string>(e.entries)},
                                           {"ok", true}}});
    }
    void operator()(const Notice& e) const
    {
        const NoteEntry& n = entry(e.note);
        // The entry's group becomes the line's name, so this one event type can appear under
        // several names.
        emit(n.group, std::array<Field, 2>{{{"what", sv(n.name)}, {"ok", n.outcome == Outcome::progress}}});
    }
    void operator()(const SizeMismatch& e) const
    {
        // The constant false agrees with Failed, which returns true for this event; change one and
        // the other must follow.
        emit("file", std::array<Field, 4>{{{"what", sv("size_mismatch")},
                                           {"received", e.received},
                                           {"announced", e.announced},
                                           {"ok", false}}});
    }
    void operator()(const LocalCreateFailed& e) const
    {
        emit("file", std::array<Field, 3>{
                         {{"what", sv("local_create_failed")}, {"name", std::string_view(e.name)}, {"ok", false}}});
    }
    void operator()(const ShortReply& e) const
    {
        // Comes under the same name as the block progress lines, but has what in place of access.
        emit("block", std::array<Field, 4>{{{"what", sv("short_reply")},
                                            {"length", uint64_t{e.length}},
                                            {"expected", uint64_t{e.expected}},
                                            {"ok", false}}});
    }
    void operator()(const FileCheck& e) const
    {
        // Both sides' sizes and CRCs are written whatever the result, so a reader can see which of
        // them differ. The verdict is taken from the event and not worked out again here.
        emit("verify", std::array<Field, 6>{{{"what", sv("file_check")},
                                             {"remote_size", uint64_t{e.remote_size}},
                                             {"remote_crc", uint64_t{e.remote_crc}},
                                             {"local_size", uint64_t{e.local_size}},
                                             {"local_crc", uint64_t{e.local_crc}},
                                             {"ok", e.ok}}});
    }
    void operator()(const FileCheckRefused& e) const
    {
        emit("verify", std::array<Field, 3>{
                           {{"what", sv("file_check_refused")}, {"name", std::string_view(e.name)}, {"ok", false}}});
    }
    void operator()(const ServedFile& e) const
    {
        const ServedEntry& s = entry(e.what);
        // Like a Notice, the text and outcome come from the catalogue, but the line's name is
        // always file and the served file's name is added.
        emit("file", std::array<Field, 3>{{{"what", sv(s.what)},
                                           {"name", std::string_view(e.name)},
                                           {"ok", s.outcome == Outcome::progress}}});
    }
    void operator()(const ServedChecksum& e) const
    {
        emit("verify", std::array<Field, 5>{{{"what", sv("served_checksum")},
                                             {"name", std::string_view(e.name)},
                                             {"size", e.size},
                                             {"crc", uint64_t{e.crc}},
                                             {"ok", true}}});
    }
    void operator()(const RemoteVersion& e) const
    {
        // Shares its line name with VersionSeen, whose first field is state; a reader tells them
        // apart by the what field.
        emit("version", std::array<Field, 2>{{{"what", sv("remote_version")}, {"text", std::string_view(e.text)}}});
    }
    void operator()(const RemoteMac& e) const
    {
        emit("version", std::array<Field, 2>{{{"what", sv("remote_mac")}, {"text", std::string_view(e.text)}}});
    }
    void operator()(const ServeEnded& e) const
    {
        // ok stays true even when the error counters are above zero, in step with Failed, whose
        // template answers false for this event.
        emit("state", std::array<Field, 5>{{{"what", sv("serve_ended")},
                                            {"crc_errors", uint64_t{e.crc_errors}},
                                            {"timeout_errors", uint64_t{e.timeout_errors}},
                                            {"framing_errors", uint64_t{e.framing_errors}},
                                            {"ok", true}}});
    }
    // Has no ok field although Failed counts it as a failure, so a reader must go by the line's
    // name.
    void operator()(const PortLost& e) const { emit("lost", std::array<Field, 1>{{{"why", std::string_view(e.reason)}}}); }
};

}  // namespace

// The temporary Lines lives for the visit, and line is called before this returns: not at all for
// ForeignReply and BlockReading, twice for a ReplyTimeout with attempts left, once for the others.
void event_lines(const Event& event, const LineFn& line) { std::visit(Lines{line}, event); }

// A ReplyTimeout falls to the template and is no failure, even on its last attempt.
bool is_failure(const Event& event) { return std::visit(Failed{}, event); }

}  // namespace quillan
