/*
 * Turns a run into lines of JSON, one object per line. event() visits the library's event with
 * Lines, whose overloads pick an event name and fields and hand them to write() through emit.
 * write() alone touches the file: under mutex_ it puts version, time, port and event name before
 * the fields, so lines from several threads stay whole. The first failed write sets failed_ for
 * good, and later lines are dropped without a word to the caller, who has to ask failed(). open()
 * makes the stream, and the destructor closes its file.
 */
#include "app/event_stream.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/stream_fd.h"

namespace {

using namespace quillan::event;

// A step or outcome that carries nothing but its kind: the line it becomes.
struct NoteLine {
    // The line's event name, which groups notes of one subject, such as "state" or "file".
    const char* event;
    // The note's own name, given in the line's "what" field.
    const char* what;
    // Whether the note is progress or success; false marks a failure.
    bool ok;
};

// Maps a note to its line. The texts are read by other programs, so changing one changes the
// stream's format.
NoteLine note_line(Note note)
{
    // There is no default branch, so a compiler with switch warnings on can point out a note that
    // has no line.
    switch (note) {
    case Note::identifying: return {"state", "identifying", true};
    case Note::application_starting: return {"state", "application_starting", true};
    case Note::application_start_failed: return {"state", "application_start_failed", false};
    case Note::bootloader_starting: return {"state", "bootloader_starting", true};
    case Note::bootloader_ready: return {"state", "bootloader_ready", true};
    case Note::bootloader_start_failed: return {"state", "bootloader_start_failed", false};
    case Note::signature_written: return {"signature", "signature_written", true};
    case Note::signature_failed: return {"signature", "signature_failed", false};
    case Note::update_signature_set: return {"signature", "update_signature_set", true};
    case Note::update_signature_failed: return {"signature", "update_signature_failed", false};
    // The notes under "block" report failures only. A block that went well comes as BlockWritten
    // or BlockRead, whose line carries byte counts and no "ok".
    case Note::block_write_failed: return {"block", "block_write_failed", false};
    case Note::download_completed: return {"state", "download_completed", true};
    case Note::done_signature_failed: return {"signature", "done_signature_failed", false};
    case Note::done_signature_set: return {"signature", "done_signature_set", true};
    case Note::firmware_updated: return {"state", "firmware_updated", true};
    case Note::image_read_failed: return {"file", "image_read_failed", false};
    case Note::readout_file_failed: return {"file", "readout_file_failed", false};
    case Note::block_read_failed: return {"block", "block_read_failed", false};
    case Note::file_write_failed: return {"file", "file_write_failed", false};
    case Note::local_write_failed: return {"file", "local_write_failed", false};
    case Note::readout_finished: return {"state", "readout_finished", true};
    case Note::readout_failed: return {"state", "readout_failed", false};
    case Note::local_file_opened: return {"file", "local_file_opened", true};
    case Note::local_file_open_failed: return {"file", "local_file_open_failed", false};
    case Note::put_file_ready: return {"file", "put_file_ready", true};
    case Note::remote_create_failed: return {"file", "remote_create_failed", false};
    case Note::remote_file_created: return {"file", "remote_file_created", true};
    case Note::local_file_read_failed: return {"file", "local_file_read_failed", false};
    case Note::remote_write_failed: return {"file", "remote_write_failed", false};
    case Note::remote_close_failed: return {"file", "remote_close_failed", false};
    case Note::remote_file_closing: return {"file", "remote_file_closing", true};
    case Note::remote_file_missing: return {"file", "remote_file_missing", false};
    case Note::remote_file_removed: return {"file", "remote_file_removed", true};
    case Note::remote_remove_failed: return {"file", "remote_remove_failed", false};
    case Note::remote_list_failed: return {"file", "remote_list_failed", false};
    case Note::name_too_long: return {"file", "name_too_long", false};
    case Note::bus_role_changed: return {"state", "bus_role_changed", true};
    case Note::bus_role_no_peer: return {"state", "bus_role_no_peer", false};
    case Note::serving: return {"state", "serving", true};
    case Note::served_write_completed: return {"file", "served_write_completed", true};
    case Note::served_write_failed: return {"file", "served_write_failed", false};
    case Note::served_read_failed: return {"file", "served_read_failed", false};
    case Note::served_read_completed: return {"file", "served_read_completed", true};
    case Note::served_open_failed: return {"file", "served_open_failed", false};
    case Note::bus_disconnect_received: return {"state", "bus_disconnect_received", true};
    // Grouped with "verify", as the other results of a file check are, although it is a plain
    // note.
    case Note::file_check_unsupported: return {"verify", "file_check_unsupported", false};
    }
    // Reached only by a value outside the cases above; the line is still written, marked as not
    // ok.
    return {"state", "unknown", false};
}

// Like NoteLine but without an event name, because these lines all go out as "file".
struct ServedLine {
    const char* what;
    bool ok;
};

ServedLine served_line(Served what)
{
    // The two openings are the only cases marked ok; the others tell why a file was not served.
    switch (what) {
    case Served::name_refused: return {"served_name_refused", false};
    case Served::not_regular: return {"served_not_regular", false};
    case Served::opening_write: return {"served_opening_write", true};
    case Served::opening_read: return {"served_opening_read", true};
    case Served::too_large: return {"served_too_large", false};
    case Served::missing: return {"served_missing", false};
    }
    return {"served_unknown", false};
}

const char* transfer_name(Transfer t)
{
    // The names tell who moves the data: put and get are this side's own transfers, the served
    // ones answer the peer.
    switch (t) {
    case Transfer::put: return "put";
    case Transfer::get: return "get";
    case Transfer::served_in: return "served_in";
    case Transfer::served_out: return "served_out";
    }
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

const char* access_name(FileAccess a) { return a == FileAccess::read ? "read" : "write"; }

std::string json_array(const std::vector<std::string>& items)
{
    // The comma goes before each item but the first, so an empty list gives [] and none trails.
    // The result is finished JSON and has to be added with raw().
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, items[i]);
    }
    return out + "]";
}

// A block written or read.
template <class Block>
JsonObject block_fields(const char* access, const Block& e)
{
    // Shared by BlockWritten and BlockRead, which have the same three members; "access" is what
    // tells their lines apart.
    return JsonObject()
        .text("access", access)
        .count("address", e.address)
        .count("bytes_done", e.bytes_done)
        .count("bytes_total", e.bytes_total);
}

// Each library event as the lines it gives: emit(event name, fields).
template <class Emit>
struct Lines {
    // A reference to the caller's callable, which has to outlive the visit; in event() it is a
    // local that does.
    Emit& emit;

    void operator()(const ReplyTimeout& e) const
    {
        // A timeout gives one line or two. Attempt 1 of 3 writes "timeout" with attempt 1 and then
        // "retry" with attempt 2; attempt 3 of 3 writes the timeout alone.
        emit("timeout", JsonObject()
                            .count("rx_count", e.rx_count)
                            .count("tx_count", e.tx_count)
                            .count("command", e.command)
                            .count("attempt", e.attempt)
                            .count("attempts", e.attempts));
        // The attempt is widened to 64 bits before 1 is added, so the sum cannot wrap in the
        // member's own type.
        if (e.attempt < e.attempts)
            emit("retry", JsonObject()
                              .count("command", e.command)
                              .count("attempt", uint64_t{e.attempt} + 1)
                              .count("attempts", e.attempts));
    }
    // A stray reply only tells the console's reader about the line; the wait goes on.
    void operator()(const ForeignReply&) const {}
    void operator()(const VersionSeen& e) const
    {
        // Names its kind in "state", while the peer's version and MAC lines below share the event
        // name but use "what". A reader tells them apart by which field is there.
        emit("version", JsonObject()
                            .text("state", e.state == quillan::BoardState::bootloader ? "bootloader" : "application")
                            .text("text", e.text));
    }
    void operator()(const SectorErased& e) const
    {
        // A failed erase has the same event name as a good one; only "ok" differs.
        emit("erase", JsonObject().count("address", e.address).flag("ok", e.ok));
    }
    void operator()(const BlockWritten& e) const { emit("block", block_fields("write", e)); }
    void operator()(const Verify& e) const
    {
        // This form of "verify" has a phase and an address and no "ok"; a failure shows as phase
        // "failed". The file checks further down use "what" and "ok" instead.
        emit("verify", JsonObject().text("phase", verify_phase(e.phase)).count("address", e.address));
    }
    void operator()(const ReadoutStarted& e) const
    {
        // Here ok says that the read-out has begun, not that it worked: the end is told by the
        // notes readout_finished and readout_failed.
        emit("file", JsonObject().text("what", "readout_started").text("name", e.path).flag("ok", true));
    }
    void operator()(const BlockCount& e) const
    {
        emit("block", JsonObject().text("what", "block_count").count("blocks", e.blocks));
    }
    // The request for a block; its reply gives the line.
    void operator()(const BlockReading&) const {}
    void operator()(const BlockRead& e) const { emit("block", block_fields("read", e)); }
    void operator()(const LocalFileOpening& e) const
    {
        // Written for the attempt to open. How it went has lines of its own, local_file_opened and
        // local_file_open_failed.
        emit("file", JsonObject()
                         .text("what", "local_file_opening")
                         .text("name", e.name)
                         .text("access", access_name(e.access))
                         .flag("ok", true));
    }
    void operator()(const FileProgress& e) const
    {
        // All four kinds of transfer share this line, with "transfer" to tell them apart. It has
        // no "ok", as it reports a count and not an outcome.
        emit("file", JsonObject()
                         .text("what", "progress")
                         .text("transfer", transfer_name(e.transfer))
                         .count("bytes_done", e.bytes_done)
                         .count("bytes_total", e.bytes_total));
    }
    void operator()(const RemoteFileFound& e) const
    {
        emit("file", JsonObject().text("what", "remote_file_found").count("size", e.size).flag("ok", true));
    }
    void operator()(const DirectoryListed& e) const
    {
        // The entries are an array already, so raw() puts them in as they are; text() would make
        // one quoted string of them. An entry is a part of the listing as received and can hold
        // several names with line feeds between them, which the reader has to split.
        emit("file", JsonObject()
                         .text("what", "directory_listed")
                         .text("name", e.path)
                         .raw("entries", json_array(e.entries))
                         .flag("ok", true));
    }
    void operator()(const Notice& e) const
    {
        // The event name comes from the table, so notes appear under several names and not under
        // one of their own.
        const NoteLine line = note_line(e.note);
        emit(line.event, JsonObject().text("what", line.what).flag("ok", line.ok));
    }
    void operator()(const SizeMismatch& e) const
    {
        // The event exists only for a failure, so ok is fixed to false; the two sizes show how
        // much is missing.
        emit("file", JsonObject()
                         .text("what", "size_mismatch")
                         .count("received", e.received)
                         .count("announced", e.announced)
                         .flag("ok", false));
    }
    void operator()(const LocalCreateFailed& e) const
    {
        emit("file", JsonObject().text("what", "local_create_failed").text("name", e.name).flag("ok", false));
    }
    void operator()(const ShortReply& e) const
    {
        emit("block", JsonObject()
                          .text("what", "short_reply")
                          .count("length", e.length)
                          .count("expected", e.expected)
                          .flag("ok", false));
    }
    void operator()(const FileCheck& e) const
    {
        // Both sides' figures are given even when they agree, unlike the console's text, and the
        // checksums go in as counts, not as hexadecimal text.
        emit("verify", JsonObject()
                           .text("what", "file_check")
                           .count("remote_size", e.remote_size)
                           .count("remote_crc", e.remote_crc)
                           .count("local_size", e.local_size)
                           .count("local_crc", e.local_crc)
                           .flag("ok", e.ok));
    }
    void operator()(const FileCheckRefused& e) const
    {
        emit("verify", JsonObject().text("what", "file_check_refused").text("name", e.name).flag("ok", false));
    }
    void operator()(const ServedFile& e) const
    {
        // The table gives name and outcome; the file's name is added here because the table holds
        // fixed texts only.
        const ServedLine line = served_line(e.what);
        emit("file", JsonObject().text("what", line.what).text("name", e.name).flag("ok", line.ok));
    }
    void operator()(const ServedChecksum& e) const
    {
        // The checksum of a local file worked out for the peer. There is nothing to compare it
        // with on this side, so ok is fixed to true.
        emit("verify", JsonObject()
                           .text("what", "served_checksum")
                           .text("name", e.name)
                           .count("size", e.size)
                           .count("crc", e.crc)
                           .flag("ok", true));
    }
    void operator()(const RemoteVersion& e) const
    {
        emit("version", JsonObject().text("what", "remote_version").text("text", e.text));
    }
    void operator()(const RemoteMac& e) const
    {
        emit("version", JsonObject().text("what", "remote_mac").text("text", e.text));
    }
    void operator()(const ServeEnded& e) const
    {
        // Ok stands for serving having ended, whatever the counts: line errors do not turn it to
        // false.
        emit("state", JsonObject()
                          .text("what", "serve_ended")
                          .count("crc_errors", e.crc_errors)
                          .count("timeout_errors", e.timeout_errors)
                          .count("framing_errors", e.framing_errors)
                          .flag("ok", true));
    }
};

}  // namespace

std::unique_ptr<EventStream> EventStream::open(const std::string& target, std::string& error)
{
    // Stays null until one branch succeeds; error is written only on failure, so the caller should
    // test the returned pointer and not the text.
    std::FILE* out = nullptr;
    // A single dash sends the stream to standard output; take_stdout_for_stream() supplies the
    // file to write to.
    if (target == "-") {
        out = take_stdout_for_stream();
        if (out == nullptr) error = std::strerror(errno);
    } else {
        // Mode "wb" empties an existing file, and binary keeps the line ends a bare line feed on
        // Windows too.
        out = std::fopen(target.c_str(), "wb");
        if (out == nullptr) error = std::strerror(errno);
    }
    if (out == nullptr) return nullptr;
    // From here on the stream owns the file and closes it.
    return std::make_unique<EventStream>(out);
}

// The moment of construction is the zero of every line's "t". A steady clock is used because
// setting the system time must not shift it.
EventStream::EventStream(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

EventStream::~EventStream()
{
    if (out_ != nullptr) std::fclose(out_);
}

bool EventStream::failed() const
{
    // Locked because writers on other threads may set the flag at the same moment.
    std::lock_guard lock(mutex_);
    return failed_;
}

void EventStream::write(const char* event, const std::string* port, const JsonObject& fields)
{
    std::lock_guard lock(mutex_);
    // Once a write has failed the file may end in half a line, and anything added would be joined
    // to it.
    if (failed_) return;
    // Taken under the lock, so that "t" never goes back from one line to the next.
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start_;
    JsonObject line;
    // The version comes first, so a reader can check it before it relies on the rest.
    line.count("v", EVENT_STREAM_VERSION).number("t", t.count());
    // A line about the whole run has "port" set to null instead of leaving it out, so each line
    // has the same leading keys.
    if (port != nullptr)
        line.text("port", *port);
    else
        line.null("port");
    line.text("event", event).merge(fields);
    // The line feed is part of the one text that is written, so the line and its end go out
    // together under the lock.
    const std::string text = line.str() + "\n";
    // Each line reaches the reader at once: a wrapper follows the run as it goes.
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) failed_ = true;
}

void EventStream::start(const std::string& operation, const std::vector<std::string>& ports)
{
    // The null pointer marks a line for the whole run; the ports are listed among the fields
    // instead.
    write("start", nullptr,
          JsonObject()
              .text("program", "quillan")
              .text("program_version", QUILLAN_VERSION)
              .text("operation", operation)
              .raw("ports", json_array(ports)));
}

void EventStream::event(const std::string& port, const quillan::Event& e)
{
    // Binds the port to write(), so the overloads in Lines need to know only a name and fields. It
    // is called before this function returns, which keeps the captured references valid.
    auto emit = [&](const char* name, const JsonObject& fields) { write(name, &port, fields); };
    std::visit(Lines<decltype(emit)>{emit}, e);
}

void EventStream::lost(const std::string& port, const std::string& why)
{
    // Takes the reason as ready text, unlike event(), which derives its fields from a library
    // event.
    write("lost", &port, JsonObject().text("why", why));
}

void EventStream::port_found(const quillan::PortInfo& p)
{
    JsonObject fields;
    fields.text("path", p.path).text("name", p.name);
    // Fields the system did not supply are left out, not written as empty texts, so a reader has
    // to allow for their absence.
    if (!p.driver.empty()) fields.text("driver", p.driver);
    fields.flag("usb", p.usb);
    // The identifiers mean something for a USB device only; for other ports "usb" is false and
    // none of them follow.
    if (p.usb) {
        char id[8];
        // Four hexadecimal digits with leading zeros, as text: 0x12 gives "0012". The buffer is
        // used again for the product below, which works because fields already holds its text.
        std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(p.vendor_id));
        fields.text("vid", id);
        std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(p.product_id));
        fields.text("pid", id);
        if (!p.serial.empty()) fields.text("serial", p.serial);
        if (!p.manufacturer.empty()) fields.text("manufacturer", p.manufacturer);
        if (!p.product.empty()) fields.text("product", p.product);
    }
    // The path stands twice in this line: as the common "port" and as "path" beside the name.
    write("port", &p.path, fields);
}

void EventStream::summary(std::span<const PortOutcome> rows)
{
    std::string list = "[";
    for (const PortOutcome& r : rows) {
        // A length of 1 means that only the bracket is there, so the first row gets no comma.
        // Without rows the list is [].
        if (list.size() > 1) list += ',';
        list += JsonObject()
                    .text("port", r.port)
                    .text("version_before", r.version_before)
                    .text("version_after", r.version_after)
                    .count("bytes", r.bytes)
                    .number("seconds", r.seconds)
                    .count("retries", r.retries)
                    .integer("status", r.status)
                    .text("message", r.failure)
                    .str();
    }
    // The closing bracket is added here, and raw() keeps the rows as objects instead of quoting
    // them.
    write("summary", nullptr, JsonObject().raw("ports", list + "]"));
}

// Integer and not count, since the status is a signed int.
void EventStream::done(int status) { write("done", nullptr, JsonObject().integer("status", status)); }

quillan::Reporter stream_reporter(EventStream& stream, std::string port, quillan::Reporter console)
{
    // The stream is held by reference and has to outlive the reporter, while port and console are
    // moved into it. Each event goes to the stream first and then to the console reporter, which
    // may be empty.
    return [&stream, port = std::move(port), console = std::move(console)](const quillan::Event& e) {
        stream.event(port, e);
        if (console) console(e);
    };
}
