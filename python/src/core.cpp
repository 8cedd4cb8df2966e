// quillan._core: the library's sessions, images and file service for Python.
// Every call that waits on the line runs without the GIL; Ctrl-C on the main
// thread ends it, closes the port (its settings put back) and raises
// KeyboardInterrupt.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillan/quillan.h"

namespace py = pybind11;
using namespace quillan;

namespace {

const char* errc_name(Errc code)
{
    switch (code) {
    case Errc::open_failed: return "open_failed";
    case Errc::port_not_found: return "port_not_found";
    case Errc::port_permission: return "port_permission";
    case Errc::port_in_use: return "port_in_use";
    case Errc::port_not_serial: return "port_not_serial";
    case Errc::configure_failed: return "configure_failed";
    case Errc::rate_refused: return "rate_refused";
    case Errc::port_lost: return "port_lost";
    case Errc::invalid_argument: return "invalid_argument";
    case Errc::no_reply: return "no_reply";
    case Errc::refused: return "refused";
    case Errc::verify_mismatch: return "verify_mismatch";
    case Errc::file_open_failed: return "file_open_failed";
    case Errc::file_read_failed: return "file_read_failed";
    case Errc::file_write_failed: return "file_write_failed";
    case Errc::image_refused: return "image_refused";
    case Errc::image_too_large: return "image_too_large";
    case Errc::name_too_long: return "name_too_long";
    case Errc::size_mismatch: return "size_mismatch";
    }
    return "error";
}

// The class of quillan.errors an error code raises.
const char* error_class(Errc code)
{
    switch (code) {
    case Errc::open_failed:
    case Errc::port_not_found:
    case Errc::port_permission:
    case Errc::port_in_use:
    case Errc::port_not_serial:
    case Errc::configure_failed:
    case Errc::rate_refused: return "PortError";
    case Errc::port_lost: return "PortLost";
    case Errc::no_reply: return "Timeout";
    case Errc::refused:
    case Errc::name_too_long: return "Refused";
    case Errc::verify_mismatch: return "VerifyError";
    case Errc::image_refused:
    case Errc::image_too_large: return "ImageError";
    case Errc::file_open_failed:
    case Errc::file_read_failed:
    case Errc::file_write_failed:
    case Errc::size_mismatch: return "FileError";
    case Errc::invalid_argument: return "Error";
    }
    return "Error";
}

[[noreturn]] void raise(const char* cls_name, const std::string& message, const char* code)
{
    py::object cls = py::module_::import("quillan.errors").attr(cls_name);
    py::object exc = cls(message);
    exc.attr("code") = code;
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise(Errc code, const std::string& message) { raise(error_class(code), message, errc_name(code)); }

std::string printed(const char* format, unsigned long a, unsigned long b = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The line the command line prints for a step that failed; empty for
// progress and for steps that went well.
std::string failure_text(const Event& e)
{
    using namespace event;
    if (const auto* n = std::get_if<Notice>(&e)) {
        switch (n->note) {
        case Note::application_start_failed: return "unable to start application!";
        case Note::bootloader_start_failed: return "unable to start bootloader !";
        case Note::update_signature_failed: return "unable to set signature !";
        case Note::block_write_failed: return "Write to uC Flash error !!!";
        case Note::done_signature_failed: return "unable to write signature!";
        case Note::block_read_failed: return "error during reading occurred !";
        case Note::local_file_open_failed: return "Could not open local file for reading...";
        case Note::remote_create_failed: return "Create file remote system error !!!";
        case Note::local_file_read_failed: return "error reading local file to transmit !";
        case Note::remote_write_failed: return "Write file data to remote system error !!!";
        case Note::remote_close_failed: return "Close file on remote system error !!!";
        case Note::remote_file_missing: return "File does not exist on remote system, ERROR";
        case Note::remote_remove_failed: return "Remove file on remote system error !!!";
        case Note::remote_list_failed: return "Read directory remote system error !!!";
        case Note::local_write_failed: return "error writing local binary file !";
        case Note::name_too_long: return "File name too long for remote system, ERROR";
        case Note::bus_role_no_peer: return "No Zudazovo found on Bus";
        case Note::file_check_unsupported: return "remote system cannot check files, ERROR";
        default: return {};
        }
    }
    if (const auto* s = std::get_if<SectorErased>(&e); s && !s->ok)
        return printed("unable to erase sector at %08lx", s->address);
    if (const auto* v = std::get_if<Verify>(&e); v && v->phase == VerifyPhase::failed)
        return "error during verify occurred !";
    if (const auto* c = std::get_if<BlockCount>(&e); c && c->blocks == 0) return "Number of blocks to read: 0";
    if (const auto* m = std::get_if<SizeMismatch>(&e))
        return printed("received %lu of %lu bytes, ERROR", static_cast<unsigned long>(m->received),
                       static_cast<unsigned long>(m->announced));
    if (const auto* l = std::get_if<LocalCreateFailed>(&e)) return "Could not open local file <" + l->name + "> for write, ERROR";
    if (const auto* r = std::get_if<ShortReply>(&e))
        return printed("short memory read reply: %lu of %lu bytes !", r->length, r->expected);
    if (const auto* f = std::get_if<FileCheck>(&e); f && !f->ok) {
        char text[160];
        std::snprintf(text, sizeof text, "file check failed: remote %lu bytes, CRC-32 %08lx; local %lu bytes, CRC-32 %08lx, ERROR",
                      static_cast<unsigned long>(f->remote_size), static_cast<unsigned long>(f->remote_crc),
                      static_cast<unsigned long>(f->local_size), static_cast<unsigned long>(f->local_crc));
        return text;
    }
    if (const auto* f = std::get_if<FileCheckRefused>(&e)) return "remote system could not check file <" + f->name + ">, ERROR";
    return {};
}

const char* note_name(event::Note note)
{
    using event::Note;
    switch (note) {
#define QUILLAN_NOTE(n) \
    case Note::n: return #n;
        QUILLAN_NOTE(identifying) QUILLAN_NOTE(application_starting) QUILLAN_NOTE(application_start_failed)
        QUILLAN_NOTE(bootloader_starting) QUILLAN_NOTE(bootloader_ready) QUILLAN_NOTE(bootloader_start_failed)
        QUILLAN_NOTE(signature_written) QUILLAN_NOTE(signature_failed) QUILLAN_NOTE(update_signature_set)
        QUILLAN_NOTE(update_signature_failed) QUILLAN_NOTE(block_write_failed) QUILLAN_NOTE(download_completed)
        QUILLAN_NOTE(done_signature_failed) QUILLAN_NOTE(done_signature_set) QUILLAN_NOTE(firmware_updated)
        QUILLAN_NOTE(image_read_failed) QUILLAN_NOTE(readout_file_failed) QUILLAN_NOTE(block_read_failed)
        QUILLAN_NOTE(file_write_failed) QUILLAN_NOTE(local_write_failed) QUILLAN_NOTE(readout_finished)
        QUILLAN_NOTE(readout_failed) QUILLAN_NOTE(local_file_opened) QUILLAN_NOTE(local_file_open_failed)
        QUILLAN_NOTE(put_file_ready) QUILLAN_NOTE(remote_create_failed) QUILLAN_NOTE(remote_file_created)
        QUILLAN_NOTE(local_file_read_failed) QUILLAN_NOTE(remote_write_failed) QUILLAN_NOTE(remote_close_failed)
        QUILLAN_NOTE(remote_file_closing) QUILLAN_NOTE(remote_file_missing) QUILLAN_NOTE(remote_file_removed)
        QUILLAN_NOTE(remote_remove_failed) QUILLAN_NOTE(remote_list_failed) QUILLAN_NOTE(name_too_long)
        QUILLAN_NOTE(bus_role_changed) QUILLAN_NOTE(bus_role_no_peer) QUILLAN_NOTE(serving)
        QUILLAN_NOTE(served_write_completed) QUILLAN_NOTE(served_write_failed) QUILLAN_NOTE(served_read_failed)
        QUILLAN_NOTE(served_read_completed) QUILLAN_NOTE(served_open_failed) QUILLAN_NOTE(bus_disconnect_received)
        QUILLAN_NOTE(file_check_unsupported)
#undef QUILLAN_NOTE
    }
    return "note";
}

const char* state_name(BoardState s) { return s == BoardState::bootloader ? "bootloader" : "application"; }

// An event as a kind and its fields, for quillan.Event.
std::pair<const char*, py::dict> event_of(const Event& e)
{
    using namespace event;
    py::dict d;
    struct Visitor {
        py::dict& d;
        const char* operator()(const ReplyTimeout& v)
        {
            d["rx_count"] = v.rx_count, d["tx_count"] = v.tx_count, d["command"] = v.command;
            return "reply_timeout";
        }
        const char* operator()(const ForeignReply& v)
        {
            d["rx_count"] = v.rx_count, d["tx_count"] = v.tx_count, d["command"] = v.command;
            d["data"] = py::bytes(reinterpret_cast<const char*>(v.data.data()), v.data.size());
            return "foreign_reply";
        }
        const char* operator()(const VersionSeen& v)
        {
            d["state"] = state_name(v.state), d["text"] = v.text;
            return "version";
        }
        const char* operator()(const SectorErased& v)
        {
            d["address"] = v.address, d["ok"] = v.ok;
            return "sector_erased";
        }
        const char* operator()(const BlockWritten& v)
        {
            d["address"] = v.address, d["bytes_done"] = v.bytes_done, d["bytes_total"] = v.bytes_total;
            return "block_written";
        }
        const char* operator()(const Verify& v)
        {
            static constexpr const char* phases[] = {"started", "ok", "failed"};
            d["phase"] = phases[static_cast<int>(v.phase)], d["address"] = v.address;
            return "verify";
        }
        const char* operator()(const ReadoutStarted& v) { return d["path"] = v.path, "readout_started"; }
        const char* operator()(const BlockCount& v) { return d["blocks"] = v.blocks, "block_count"; }
        const char* operator()(const BlockReading& v) { return d["address"] = v.address, "block_reading"; }
        const char* operator()(const BlockRead& v)
        {
            d["address"] = v.address, d["bytes_done"] = v.bytes_done, d["bytes_total"] = v.bytes_total;
            return "block_read";
        }
        const char* operator()(const LocalFileOpening& v)
        {
            d["name"] = v.name, d["access"] = v.access == FileAccess::read ? "read" : "write";
            return "local_file_opening";
        }
        const char* operator()(const FileProgress& v)
        {
            static constexpr const char* transfers[] = {"put", "get", "served_in", "served_out"};
            d["transfer"] = transfers[static_cast<int>(v.transfer)];
            d["bytes_done"] = v.bytes_done, d["bytes_total"] = v.bytes_total;
            return "file_progress";
        }
        const char* operator()(const RemoteFileFound& v) { return d["size"] = v.size, "remote_file_found"; }
        const char* operator()(const DirectoryListed& v)
        {
            d["path"] = v.path, d["entries"] = v.entries;
            return "directory_listed";
        }
        const char* operator()(const Notice& v) { return d["note"] = note_name(v.note), "notice"; }
        const char* operator()(const SizeMismatch& v)
        {
            d["received"] = v.received, d["announced"] = v.announced;
            return "size_mismatch";
        }
        const char* operator()(const LocalCreateFailed& v) { return d["name"] = v.name, "local_create_failed"; }
        const char* operator()(const ShortReply& v)
        {
            d["length"] = v.length, d["expected"] = v.expected;
            return "short_reply";
        }
        const char* operator()(const FileCheck& v)
        {
            d["ok"] = v.ok, d["remote_size"] = v.remote_size, d["remote_crc"] = v.remote_crc;
            d["local_size"] = v.local_size, d["local_crc"] = v.local_crc;
            return "file_check";
        }
        const char* operator()(const FileCheckRefused& v) { return d["name"] = v.name, "file_check_refused"; }
        const char* operator()(const ServedFile& v)
        {
            static constexpr const char* whats[] = {"name_refused", "not_regular", "opening_write",
                                                    "opening_read", "too_large", "missing"};
            d["what"] = whats[static_cast<int>(v.what)], d["name"] = v.name;
            return "served_file";
        }
        const char* operator()(const ServedChecksum& v)
        {
            d["name"] = v.name, d["size"] = v.size, d["crc"] = v.crc;
            return "served_checksum";
        }
        const char* operator()(const RemoteVersion& v) { return d["text"] = v.text, "remote_version"; }
        const char* operator()(const RemoteMac& v) { return d["text"] = v.text, "remote_mac"; }
        const char* operator()(const ServeEnded& v)
        {
            d["crc_errors"] = v.crc_errors, d["timeout_errors"] = v.timeout_errors, d["framing_errors"] = v.framing_errors;
            return "serve_ended";
        }
    };
    const char* kind = std::visit(Visitor{d}, e);
    return {kind, d};
}

// SIGINT while the main thread waits without the GIL: the port in use is
// stopped, so that the wait ends, and Python's own handler is called, so
// that KeyboardInterrupt follows once the GIL is back.
std::atomic<Transport*> sigint_port{nullptr};
std::atomic<bool> sigint_seen{false};
struct sigaction python_sigint{};

void on_sigint(int sig)
{
    sigint_seen.store(true);
    if (Transport* p = sigint_port.load()) p->interrupt();
    if (!(python_sigint.sa_flags & SA_SIGINFO) && python_sigint.sa_handler != SIG_DFL &&
        python_sigint.sa_handler != SIG_IGN)
        python_sigint.sa_handler(sig);
}

bool on_main_thread()
{
    py::object threading = py::module_::import("threading");
    return threading.attr("get_ident")().equal(threading.attr("main_thread")().attr("ident"));
}

// Installed for one call on the main thread, when Python handles SIGINT
// itself (not when it is ignored or left to end the process).
class SigintGuard {
public:
    explicit SigintGuard(Transport& port)
    {
        if (!on_main_thread()) return;
        struct sigaction current{};
        if (sigaction(SIGINT, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return;
        python_sigint = current;
        sigint_seen.store(false);
        sigint_port.store(&port);
        struct sigaction mine = current;
        mine.sa_handler = on_sigint;
        installed_ = sigaction(SIGINT, &mine, nullptr) == 0;
        if (!installed_) sigint_port.store(nullptr);
    }
    ~SigintGuard() { restore(); }
    void restore()
    {
        if (!installed_) return;
        sigaction(SIGINT, &python_sigint, nullptr);
        sigint_port.store(nullptr);
        installed_ = false;
        fired_ = sigint_seen.exchange(false);
    }
    bool fired() const { return fired_; }

private:
    bool installed_ = false;
    bool fired_ = false;
};

constexpr const char* NO_BOARD = "Could not connect to remote system, Exiting... !";

class PySession {
public:
    PySession(const std::string& name, uint32_t baud)
    {
        auto port = Port::open(name);
        if (!port) raise_open_failure(port.error());
        if (auto set = port->configure(baud); !set) {
            if (set.error().code == Errc::invalid_argument) raise(Errc::invalid_argument, "invalid baud rate " + std::to_string(baud));
            if (set.error().code == Errc::rate_refused) raise(Errc::rate_refused, set.error().message);
            raise(set.error().code, "Could not set " + port->settings_text() + " on " + port->path());
        }
        path_ = port->path();
        session_.emplace(std::move(port).value(), [this](const Event& e) { report(e); });
    }
    PySession(const PySession&) = delete;
    PySession& operator=(const PySession&) = delete;

    void close() { session_.reset(); }
    bool closed() const { return !session_; }
    const std::string& path() const { return path_; }
    std::string settings() const
    {
        const Transport& t = open_session().transport();
        return settings_text(t.rate(), t.settings());
    }

    py::tuple identify(int tries, py::object progress)
    {
        std::optional<Result<BoardState>> state;
        call(progress, [&](Session& s) { state.emplace(quillan::identify(s, tries)); });
        if (!*state) raise_identify_failure(state->error());
        return py::make_tuple(state_name(**state), seen_.text);
    }

    py::tuple update(const Image& image, bool verify, int tries, py::object progress)
    {
        std::optional<Result<BoardState>> state;
        std::optional<Result<BoardState>> done;
        call(progress, [&](Session& s) {
            state.emplace(quillan::identify(s, tries));
            if (*state) done.emplace(quillan::update(s, **state, image, {.verify = verify}));
        });
        if (!*state) raise_identify_failure(state->error());
        if (!*done) raise_failure(done->error());
        // What answered last: after the start, normally the new application.
        return py::make_tuple(state_name(seen_.state), seen_.text);
    }

    py::bytes read_memory(uint32_t address, uint32_t length, py::object progress)
    {
        std::string bytes;
        std::optional<Error> error;
        call(progress, [&](Session& s) {
            const uint64_t total = (uint64_t{length} + block_size - 1) / block_size * block_size;
            bytes.reserve(total);
            for (uint64_t at = 0; at < total; at += block_size) {
                const auto a = static_cast<uint32_t>(address + at);
                auto block = read_block(s, a);
                if (!block) {
                    s.report(event::Notice{event::Note::block_read_failed});
                    error = block.error();
                    return;
                }
                bytes.append(reinterpret_cast<const char*>(block->data()), block_size);
                s.report(event::BlockRead{a, at + block_size, total});
            }
        });
        if (error) raise_failure(*error);
        bytes.resize(length);
        return py::bytes(bytes);
    }

    void put(const std::string& local, const std::string& remote, bool verify, py::object progress)
    {
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) { r.emplace(put_file_from(s, local, remote, verify)); });
        if (!*r) raise_failure(r->error());
    }
    void get(const std::string& remote, const std::string& local, bool verify, py::object progress)
    {
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) { r.emplace(get_file_into(s, remote, local, verify)); });
        if (!*r) raise_failure(r->error());
    }
    void remove(const std::string& remote, py::object progress)
    {
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) { r.emplace(remove_file(s, remote)); });
        if (!*r) raise_failure(r->error());
    }
    std::vector<std::string> list(const std::string& path, py::object progress)
    {
        std::optional<Result<std::vector<std::string>>> r;
        call(progress, [&](Session& s) { r.emplace(list_dir(s, path)); });
        if (!*r) raise_failure(r->error());
        return **r;
    }
    // Serves the working folder until stop() is true (asked while the line
    // is quiet, at least every 50 ms), the port is lost or Ctrl-C comes.
    void serve(py::object stop, py::object progress)
    {
        std::optional<Result<void>> r;
        const auto stop_now = [&]() -> bool {
            if (pending_) return true;
            if (stop.is_none()) return false;
            py::gil_scoped_acquire locked;
            try {
                return py::bool_(stop());
            } catch (py::error_already_set& raised) {
                pending_ = std::make_unique<py::error_already_set>(std::move(raised));
                return true;
            }
        };
        call(progress, [&](Session& s) { r.emplace(quillan::serve(s, stop_now)); });
        if (!*r) raise_failure(r->error());
    }
    void role_change(py::object progress)
    {
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) { r.emplace(change_bus_role(s)); });
        if (!*r) raise_failure(r->error());
    }

private:
    Session& open_session() const
    {
        if (!session_) raise("Error", "the session is closed", "closed");
        return const_cast<Session&>(*session_);
    }

    // Runs one operation without the GIL. A progress callable that raises,
    // or Ctrl-C, stops the port: the operation ends, the port is closed and
    // the exception raised.
    template <class Op>
    void call(py::object progress, Op&& op)
    {
        Session& s = open_session();
        if (busy_) raise("Error", "the session is in use by another thread", "busy");
        busy_ = true;
        progress_ = std::move(progress);
        failure_.clear();
        seen_ = {};
        pending_.reset();
        SigintGuard guard(s.transport());
        {
            py::gil_scoped_release unlocked;
            op(s);
        }
        guard.restore();
        progress_ = py::none();
        busy_ = false;
        if (pending_) {
            close();
            std::unique_ptr<py::error_already_set> e = std::move(pending_);
            e->restore();
            throw py::error_already_set();
        }
        if (guard.fired()) {
            close();
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            raise("Error", "interrupted", "interrupted");
        }
    }

    // The session's sink, on the thread of the operation (without the GIL).
    void report(const Event& e)
    {
        if (std::string text = failure_text(e); !text.empty()) failure_ = std::move(text);
        if (const auto* v = std::get_if<event::VersionSeen>(&e)) seen_ = *v;
        if (pending_ || !progress_ || progress_.is_none()) return;
        py::gil_scoped_acquire locked;
        try {
            auto [kind, fields] = event_of(e);
            progress_(kind, fields);
        } catch (py::error_already_set& raised) {
            pending_ = std::make_unique<py::error_already_set>(std::move(raised));
            session_->interrupt();
        }
    }

    [[noreturn]] void raise_identify_failure(const Error& e)
    {
        if (e.code == Errc::no_reply) raise(Errc::no_reply, NO_BOARD);
        raise_failure(e);
    }

    [[noreturn]] void raise_failure(const Error& e)
    {
        if (e.code == Errc::port_lost)
            raise(Errc::port_lost, e.message);
        raise(e.code, failure_.empty() ? e.message : failure_);
    }

    [[noreturn]] static void raise_open_failure(const Error& e)
    {
        std::string why;
        switch (e.code) {
        case Errc::port_not_found: why = "No such port"; break;
        case Errc::port_permission: why = "Permission denied"; break;
        case Errc::port_in_use: why = "The port is in use by another program"; break;
        case Errc::port_not_serial: why = "Not a serial port"; break;
        default: why = e.system_error ? std::strerror(e.system_error) : "the port could not be opened"; break;
        }
        raise(e.code, "Could not open Comport: " + e.message + "\n" + why);
    }

    std::optional<Session> session_;
    std::string path_;
    py::object progress_ = py::none();
    std::string failure_;
    event::VersionSeen seen_{};  // the last version reply
    std::unique_ptr<py::error_already_set> pending_;
    bool busy_ = false;
};

Image image_or_raise(Result<Image> image)
{
    if (image) return std::move(image).value();
    const Error& e = image.error();
    switch (e.code) {
    case Errc::file_open_failed:
        raise(e.code, "opening local file <" + e.message + "> for reading...\nCould not open local file for reading...");
    case Errc::file_read_failed: raise(Errc::image_refused, "Error reading binary file !");
    default: raise(e.code, e.message);
    }
}

ImageFormat format_named(const std::string& name)
{
    if (name == "raw" || name == "bin") return ImageFormat::raw;
    if (name == "hex" || name == "ihex") return ImageFormat::intel_hex;
    if (name == "srec") return ImageFormat::srec;
    if (name == "elf") return ImageFormat::elf;
    raise("Error", "unknown image format '" + name + "' (raw, hex, srec or elf)", "invalid_argument");
}

}  // namespace

PYBIND11_MODULE(_core, m)
{
    m.doc() = "quillan's library: sessions over a serial line, images, the file service";

    m.attr("APP_START") = app_start;
    m.attr("APP_END") = app_end;
    m.attr("BLOCK_SIZE") = block_size;

    py::class_<Image>(m, "Image")
        .def_property_readonly("data", [](const Image& i) {
            return py::bytes(reinterpret_cast<const char*>(i.bytes.data()), i.bytes.size());
        });
    m.def("load_image", [](const std::string& path) { return image_or_raise(load_image(path)); }, py::arg("path"));
    m.def(
        "image_from_bytes",
        [](py::bytes data, const std::string& format) {
            const std::string_view view = data;
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(view.data()), view.size());
            return image_or_raise(load_image(bytes, format_named(format)));
        },
        py::arg("data"), py::arg("format") = "raw");
    m.def("port_device_path", [](const std::string& name) { return port_device_path(name); });

    py::class_<PySession>(m, "Session")
        .def(py::init<const std::string&, uint32_t>(), py::arg("port"), py::arg("baud") = 115200)
        .def_property_readonly("path", &PySession::path)
        .def_property_readonly("settings", &PySession::settings)
        .def_property_readonly("closed", &PySession::closed)
        .def("close", &PySession::close)
        .def("identify", &PySession::identify, py::arg("tries"), py::arg("progress"))
        .def("update", &PySession::update, py::arg("image"), py::arg("verify"), py::arg("tries"), py::arg("progress"))
        .def("read_memory", &PySession::read_memory, py::arg("address"), py::arg("length"), py::arg("progress"))
        .def("put", &PySession::put, py::arg("local"), py::arg("remote"), py::arg("verify"), py::arg("progress"))
        .def("get", &PySession::get, py::arg("remote"), py::arg("local"), py::arg("verify"), py::arg("progress"))
        .def("remove", &PySession::remove, py::arg("remote"), py::arg("progress"))
        .def("list", &PySession::list, py::arg("path"), py::arg("progress"))
        .def("role_change", &PySession::role_change, py::arg("progress"))
        .def("serve", &PySession::serve, py::arg("stop"), py::arg("progress"));
}
