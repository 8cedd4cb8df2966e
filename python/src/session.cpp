/*
 * Opens a port and runs the operations on it for Python, giving back a value or raising a worded
 * exception. Each operation hands a lambda to call, which runs it without the GIL, and the lambda
 * leaves its Result in an optional that is read after call returns. Meanwhile report receives the
 * session's events, notes versions and announced files, and feeds the progress callable. An
 * exception raised by Python code during the operation is parked in pending_ and raised by call
 * once the operation has ended, so the Result is judged only when call returns normally.
 */
#include "python/src/session.h"

#include <span>
#include <string_view>

namespace quillan_py {

namespace {

// Any state other than bootloader is reported as "application".
const char* state_name(BoardState s) { return s == BoardState::bootloader ? "bootloader" : "application"; }

// A directory listing's names, as os.listdir gives them.
std::vector<std::string> listed_names(const std::vector<std::string>& parts)
{
    // Each part is split at newlines on its own, so the end of a part also ends a name. The part
    // "a\n.\n\nb" gives "a" and "b": empty names and the two dot entries are dropped.
    std::vector<std::string> names;
    for (const std::string& part : parts) {
        for (size_t from = 0; from < part.size();) {
            size_t end = part.find('\n', from);
            if (end == std::string::npos) end = part.size();
            std::string name = part.substr(from, end - from);
            if (!name.empty() && name != "." && name != "..") names.push_back(std::move(name));
            from = end + 1;
        }
    }
    return names;
}

// A line's fields as a dict, in their order.
struct FieldValue {
    // A visitor for the value of one field, with an overload for each type it stores. It holds the
    // dict by reference and touches Python objects, so it must be used at once and with the GIL
    // held.
    py::dict& d;
    const char* key;
    void operator()(uint64_t v) const { d[key] = v; }
    void operator()(bool v) const { d[key] = v; }
    // Text from the line may hold bytes that are not UTF-8; "replace" keeps them from raising in
    // the middle of an operation.
    void operator()(std::string_view v) const { d[key] = py::bytes(v.data(), v.size()).attr("decode")("utf-8", "replace"); }
    void operator()(std::span<const std::string> v) const { d[key] = std::vector<std::string>(v.begin(), v.end()); }
};

}  // namespace

PySession::PySession(const std::string& name, uint32_t baud)
{
    std::string path = name;
    // A selector is resolved to a path here, so the open call and its error sentences speak of the
    // port that was found.
    if (is_port_selector(name)) {
        auto found = find_port(name, list_ports());
        if (!found) raise(found.error().code, sentence(found.error().message));
        path = *found;
    }
    // The sink captures this, so the object must stay at its address for as long as the session
    // lives. Events that come during opening find progress_ still None, and report returns before
    // it would use the empty session_.
    auto opened = quillan::open_session(path, baud, [this](const Event& e) { report(e); });
    if (!opened) raise_open_session_failure(path, baud, opened.error());
    session_.emplace(std::move(opened).value());
    path_ = session_->transport().name();
    guard_ending_signals();
}

void PySession::report(const Event& e)
{
    // The versions and the found flag are noted before the early return below, because results,
    // error sentences and ledger records need them even when there is no progress callable. The
    // first version stays, while seen_ follows the latest.
    if (const auto* v = std::get_if<event::VersionSeen>(&e)) {
        if (first_version_.empty()) first_version_ = v->text;
        seen_ = *v;
    }
    if (std::holds_alternative<event::RemoteFileFound>(e)) found_ = true;
    // Once a callable has raised or close() has come, no further event reaches Python. These
    // checks need no GIL, so a call without a progress callable never waits for it here.
    if (pending_ || closing_ || !progress_ || progress_.is_none()) return;
    py::gil_scoped_acquire locked;
    try {
        event_lines(e, [&](const char* kind, std::span<const Field> fields) {
            py::dict d;
            for (const Field& f : fields) std::visit(FieldValue{d, f.key}, f.value);
            progress_(kind, d);
        });
    } catch (py::error_already_set& raised) {
        // The exception is kept for call to raise on the way out, since it must not unwind through
        // the library. Interrupting the session then makes the operation end early.
        pending_ = std::make_unique<py::error_already_set>(std::move(raised));
        session_->interrupt();
    }
}

py::tuple PySession::identify(int tries, py::object progress)
{
    // The optional starts empty because the Result exists only after the operation has run. If
    // call raises, the lines below are not reached.
    std::optional<Result<BoardState>> state;
    call(progress, [&](Session& s) { state.emplace(quillan::identify(s, {.tries = tries})); });
    if (!*state) raise_identify_failure(state->error());
    return py::make_tuple(state_name(**state), seen_.text);
}

py::tuple PySession::update(const Image& image, bool verify, int tries, py::object progress)
{
    std::optional<Result<BoardState>> state;
    // Stays empty when identify fails, so state must be checked before done is dereferenced. Both
    // steps run in one call, which keeps another thread from using the session between them.
    std::optional<Result<BoardState>> done;
    call(progress, [&](Session& s) {
        state.emplace(quillan::identify(s, {.tries = tries}));
        if (*state) done.emplace(quillan::update(s, **state, image, {.verify = verify}));
    });
    if (!*state) raise_identify_failure(state->error());
    if (!*done) raise_failure(done->error(), Peer::board);
    // What answered last: after the start, normally the new application.
    return py::make_tuple(state_name(seen_.state), seen_.text);
}

py::bytes PySession::read_memory(uint32_t address, uint32_t length, py::object progress)
{
    // Grown as blocks come, so that memory follows what the board sends.
    std::string bytes;
    std::optional<Result<void>> r;
    call(progress, [&](Session& s) {
        r.emplace(read_out(s, address, length, [&](std::span<const uint8_t, block_size> block) -> Result<void> {
            // Blocks come whole, so the last one is cut to what is still wanted: if the length is
            // one byte more than a block, the second block adds one byte. The subtraction cannot
            // wrap, because bytes never grows past length.
            const size_t take = std::min<size_t>(block.size(), length - bytes.size());
            bytes.append(reinterpret_cast<const char*>(block.data()), take);
            return {};
        }));
    });
    if (!*r) raise_failure(r->error(), Peer::board);
    return py::bytes(bytes);
}

void PySession::put(const std::string& local, const std::string& remote, bool verify, py::object progress)
{
    std::optional<Result<void>> r;
    call(progress, [&](Session& s) { r.emplace(put_file_from(s, local, remote, {.verify = verify})); });
    if (*r) return;
    const Error& e = r->error();
    // Open and read failures concern the local file and are raised with its name and errno. What
    // is left concerns the port or the station and goes to raise_failure with the remote name.
    if (e.code == Errc::file_open_failed) raise_file(e, with_reason("Could not open " + local, e), local);
    if (e.code == Errc::file_read_failed) raise_file(e, with_reason("Could not read " + local, e), local);
    if (e.code == Errc::refused) raise(e, "The serving station did not take " + remote + ".");
    raise_failure(e, Peer::station, remote);
}

void PySession::get(const std::string& remote, const std::string& local, bool verify, py::object progress)
{
    std::optional<Result<void>> r;
    call(progress, [&](Session& s) { r.emplace(get_file_into(s, remote, local, {.verify = verify})); });
    if (*r) return;
    const Error& e = r->error();
    if (e.code == Errc::file_open_failed) raise_file(e, with_reason("Could not create " + local, e), local);
    if (e.code == Errc::file_write_failed) raise_file(e, with_reason("Could not write " + local, e), local);
    // A refusal means a missing file only if the station had not yet announced the file. After the
    // announcement, found_ is set and the refusal keeps the library's wording.
    if (e.code == Errc::refused && !found_)
        raise(e, "The serving station has no file " + remote + ".");
    raise_failure(e, Peer::station, remote);
}

void PySession::remove(const std::string& remote, py::object progress)
{
    std::optional<Result<void>> r;
    call(progress, [&](Session& s) { r.emplace(remove_file(s, remote)); });
    if (*r) return;
    if (r->error().code == Errc::refused) raise(r->error(), "The serving station could not remove " + remote + ".");
    raise_failure(r->error(), Peer::station, remote);
}

std::vector<std::string> PySession::list(const std::string& path, py::object progress)
{
    std::optional<Result<std::vector<std::string>>> r;
    call(progress, [&](Session& s) { r.emplace(list_dir(s, path)); });
    if (*r) return listed_names(**r);
    if (r->error().code == Errc::refused) raise(r->error(), "The serving station could not list " + path + ".");
    raise_failure(r->error(), Peer::station, path);
}

void PySession::serve(const std::string& folder, py::object stop, py::object progress)
{
    std::optional<Result<void>> r;
    // Runs during the operation, without the GIL, and takes it only when there is a callable to
    // ask. A pending exception from the progress callable is looked at first, so that it ends the
    // serving too.
    const auto stop_now = [&]() -> bool {
        if (pending_) return true;
        if (stop.is_none()) return false;
        py::gil_scoped_acquire locked;
        try {
            return py::bool_(stop());
        } catch (py::error_already_set& raised) {
            // An exception from stop() is parked like one from the progress callable. Returning
            // true ends the serving, and call then closes the session and raises it.
            pending_ = std::make_unique<py::error_already_set>(std::move(raised));
            return true;
        }
    };
    call(progress, [&](Session& s) { r.emplace(quillan::serve(s, stop_now, {.folder = folder})); });
    if (!*r) raise_failure(r->error(), Peer::station);
}

void PySession::role_change(py::object progress)
{
    std::optional<Result<void>> r;
    call(progress, [&](Session& s) { r.emplace(change_bus_role(s)); });
    if (!*r) raise_failure(r->error(), Peer::station);
}

// Silence at this stage means that no board was heard at all, while raise_failure words the same
// code as a board that stopped answering.
void PySession::raise_identify_failure(const Error& e)
{
    if (e.code == Errc::no_reply) raise(e, "No board answered on " + path_ + ".");
    raise_failure(e, Peer::board);
}


// The peer decides who the sentence blames. The name appears only for a station's differing copy
// and for a name that is too long, so callers that can meet those codes must pass it.
void PySession::raise_failure(const Error& e, Peer peer, const std::string& name)
{
    const char* who = peer == Peer::board ? "The board" : "The serving station";
    switch (e.code) {
    case Errc::port_lost:
        raise(e, "The port " + path_ + " was lost" + (e.reason.empty() ? "" : ": " + e.reason) + ".");
    case Errc::no_reply: raise(e, std::string(who) + " on " + path_ + " stopped answering.");
    case Errc::verify_mismatch:
        raise(e, peer == Peer::board ? "A block read back from the board differs from the image."
                                          : "The serving station's copy of " + name + " differs from this one.");
    case Errc::name_too_long: raise(e, "The name " + name + " is too long for the serving station.");
    default: raise(e, sentence(e.message));
    }
}

}  // namespace quillan_py
