// quillan._core: the library's sessions, images and file service for Python.
// Every call that waits on the line runs without the GIL; Ctrl-C on the main
// thread ends it, closes the port (its settings put back) and raises
// KeyboardInterrupt.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quillan/quillan.h"

namespace py = pybind11;
using namespace quillan;

namespace {

// The class of quillan.errors an error code's family raises.
const char* error_class(Errc code)
{
    static constexpr std::pair<std::string_view, const char*> classes[] = {
        {"port", "PortError"}, {"lost", "PortLost"},     {"timeout", "Timeout"}, {"refused", "Refused"},
        {"verify", "VerifyError"}, {"image", "ImageError"}, {"file", "FileError"},
    };
    for (const auto& [family, cls] : classes)
        if (family == entry(code).family) return cls;
    return "Error";
}

// The steps that failed, innermost first, by their catalogue names.
py::tuple steps_of(const Error& e)
{
    py::tuple steps(e.steps.size());
    for (size_t i = 0; i < e.steps.size(); ++i) steps[i] = entry(e.steps[i]).name;
    return steps;
}

[[noreturn]] void raise(const char* cls_name, const std::string& message, const char* code,
                        py::tuple steps = py::tuple())
{
    py::object cls = py::module_::import("quillan.errors").attr(cls_name);
    py::object exc = cls(message);
    exc.attr("code") = code;
    exc.attr("steps") = steps;
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise(Errc code, const std::string& message) { raise(error_class(code), message, entry(code).name); }
[[noreturn]] void raise(const Error& e, const std::string& message)
{
    raise(error_class(e.code), message, entry(e.code).name, steps_of(e));
}

// A local file's failure, as the quillan error that is also the OSError of
// its errno (FileNotFoundError, PermissionError, ...).
[[noreturn]] void raise_file(const Error& e, const std::string& message, const std::string& file)
{
    if (e.system_error == 0) raise(e, message);
    py::object exc = py::module_::import("quillan.errors")
                         .attr("_file_error")(error_class(e.code), message, entry(e.code).name, e.system_error, file);
    exc.attr("steps") = steps_of(e);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A message of the library (or a console text) as a sentence: the console's
// endings (" !", ", ERROR", "Exiting... !") dropped, a capital, a full stop.
std::string sentence(std::string text)
{
    static constexpr std::string_view endings[] = {"Exiting...", "ERROR", "...", "!", ",", " ", "\n", "."};
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view end : endings)
            if (text.size() >= end.size() && std::string_view(text).substr(text.size() - end.size()) == end) {
                text.resize(text.size() - end.size());
                cut = true;
            }
    }
    if (text.empty()) return "The call failed.";
    // A word begins it, not a name (a path, a selector).
    const size_t word = text.find(' ');
    const bool letters = std::all_of(text.begin(), word == std::string::npos ? text.end() : text.begin() + word,
                                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (letters && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

std::string with_reason(const std::string& head, const Error& e)
{
    if (e.system_error == 0) return head + ".";
    std::string why = std::strerror(e.system_error);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return head + ": " + why + ".";
}

const char* state_name(BoardState s) { return s == BoardState::bootloader ? "bootloader" : "application"; }

// A directory listing's names, as os.listdir gives them.
std::vector<std::string> listed_names(const std::vector<std::string>& parts)
{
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
    py::dict& d;
    const char* key;
    void operator()(uint64_t v) const { d[key] = v; }
    void operator()(bool v) const { d[key] = v; }
    void operator()(std::string_view v) const { d[key] = py::bytes(v.data(), v.size()).attr("decode")("utf-8", "replace"); }
    void operator()(std::span<const std::string> v) const { d[key] = std::vector<std::string>(v.begin(), v.end()); }
};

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

// SIGTERM and SIGHUP, where nothing handles them, end the process: first
// every open port is put back as found, then the signal does what it did.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};

void on_ending_signal(int sig)
{
    restore_ports_for_exit();
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    ::raise(sig);  // delivered, with the default action, once this handler returns
}

// Once, when the first session opens: only signals left at their default.
void guard_ending_signals()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction mine{};
        mine.sa_handler = on_ending_signal;
        sigemptyset(&mine.sa_mask);
        for (int sig : kEndingSignals) sigaddset(&mine.sa_mask, sig);
        for (int sig : kEndingSignals) {
            struct sigaction current{};
            if (sigaction(sig, nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
            sigaction(sig, &mine, nullptr);
        }
    });
}

// What a call works on, for the sentence of its error.
enum class Peer : uint8_t { board, station };

class PySession {
public:
    PySession(const std::string& name, uint32_t baud)
    {
        std::string path = name;
        if (is_port_selector(name)) {
            auto found = find_port(name, list_ports());
            if (!found) raise(found.error().code, sentence(found.error().message));
            path = *found;
        }
        // A remote port's failures come as the library words them, one line each.
        const bool remote = is_remote_port(path);
        auto transport = open_transport(path);
        if (!transport && remote) raise(transport.error().code, sentence(transport.error().message) + ".");
        if (!transport) raise_open_failure(path, transport.error());
        Transport& t = **transport;
        if (auto set = t.configure(baud); !set) {
            if (set.error().code == Errc::invalid_argument)
                raise(Errc::invalid_argument, std::to_string(baud) + " is not a baud rate quillan can set.");
            if (set.error().code == Errc::rate_refused || remote) raise(set.error().code, sentence(set.error().message) + ".");
            raise(set.error().code, "Could not set " + settings_text(t.rate(), t.settings()) + " on " + t.name() + ".");
        }
        path_ = t.name();
        guard_ending_signals();
        session_.emplace(std::move(transport).value(), [this](const Event& e) { report(e); });
    }
    PySession(const PySession&) = delete;
    PySession& operator=(const PySession&) = delete;

    // During a call the port is stopped, and the call ends with an error and
    // closes the session; from another thread, close waits for that.
    void close()
    {
        bool during_call = false;
        {
            std::lock_guard lock(mutex_);
            during_call = busy_;
            if (busy_) closing_ = true;
        }
        if (!during_call) {
            session_.reset();
            return;
        }
        session_->interrupt();
        if (std::this_thread::get_id() == caller_) return;  // a progress callable: the call unwinds
        py::gil_scoped_release unlocked;
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !busy_; });
    }
    bool closed() const { return !session_ || closing_; }
    const std::string& path() const { return path_; }
    std::string settings() const
    {
        const Transport& t = open_session().transport();
        return settings_text(t.rate(), t.settings());
    }

    py::tuple identify(int tries, py::object progress)
    {
        std::optional<Result<BoardState>> state;
        call(progress, [&](Session& s) { state.emplace(quillan::identify(s, {.tries = tries})); });
        if (!*state) raise_identify_failure(state->error());
        return py::make_tuple(state_name(**state), seen_.text);
    }

    py::tuple update(const Image& image, bool verify, int tries, py::object progress)
    {
        std::optional<Result<BoardState>> state;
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

    // The module has checked that [address, address + length) lies below 2^32.
    py::bytes read_memory(uint32_t address, uint32_t length, py::object progress)
    {
        // Grown as blocks come, so that memory follows what the board sends.
        std::string bytes;
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) {
            r.emplace(read_out(s, address, length, [&](std::span<const uint8_t, block_size> block) -> Result<void> {
                const size_t take = std::min<size_t>(block.size(), length - bytes.size());
                bytes.append(reinterpret_cast<const char*>(block.data()), take);
                return {};
            }));
        });
        if (!*r) raise_failure(r->error(), Peer::board);
        return py::bytes(bytes);
    }

    void put(const std::string& local, const std::string& remote, bool verify, py::object progress)
    {
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) { r.emplace(put_file_from(s, local, remote, {.verify = verify})); });
        if (*r) return;
        const Error& e = r->error();
        if (e.code == Errc::file_open_failed) raise_file(e, with_reason("Could not open " + local, e), local);
        if (e.code == Errc::file_read_failed) raise_file(e, with_reason("Could not read " + local, e), local);
        if (e.code == Errc::refused) raise(e, "The serving station did not take " + remote + ".");
        raise_failure(e, Peer::station, remote);
    }
    void get(const std::string& remote, const std::string& local, bool verify, py::object progress)
    {
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) { r.emplace(get_file_into(s, remote, local, {.verify = verify})); });
        if (*r) return;
        const Error& e = r->error();
        if (e.code == Errc::file_open_failed) raise_file(e, with_reason("Could not create " + local, e), local);
        if (e.code == Errc::file_write_failed) raise_file(e, with_reason("Could not write " + local, e), local);
        if (e.code == Errc::refused && !found_)
            raise(e, "The serving station has no file " + remote + ".");
        raise_failure(e, Peer::station, remote);
    }
    void remove(const std::string& remote, py::object progress)
    {
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) { r.emplace(remove_file(s, remote)); });
        if (*r) return;
        if (r->error().code == Errc::refused) raise(r->error(), "The serving station could not remove " + remote + ".");
        raise_failure(r->error(), Peer::station, remote);
    }
    std::vector<std::string> list(const std::string& path, py::object progress)
    {
        std::optional<Result<std::vector<std::string>>> r;
        call(progress, [&](Session& s) { r.emplace(list_dir(s, path)); });
        if (*r) return listed_names(**r);
        if (r->error().code == Errc::refused) raise(r->error(), "The serving station could not list " + path + ".");
        raise_failure(r->error(), Peer::station, path);
    }
    // Serves the folder (empty: the working folder) until stop() is true
    // (asked while the line is quiet, at least every 50 ms), the port is
    // lost or Ctrl-C comes.
    void serve(const std::string& folder, py::object stop, py::object progress)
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
        call(progress, [&](Session& s) { r.emplace(quillan::serve(s, stop_now, {.folder = folder})); });
        if (!*r) raise_failure(r->error(), Peer::station);
    }
    void role_change(py::object progress)
    {
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) { r.emplace(change_bus_role(s)); });
        if (!*r) raise_failure(r->error(), Peer::station);
    }

private:
    Session& open_session() const
    {
        if (!session_ || closing_) raise("Error", "The session is closed.", "closed");
        return const_cast<Session&>(*session_);
    }

    // Runs one operation without the GIL. A progress callable that raises,
    // Ctrl-C, or close() stops the port: the operation ends, the port is
    // closed and the exception raised.
    template <class Op>
    void call(py::object progress, Op&& op)
    {
        Session& s = open_session();
        {
            std::lock_guard lock(mutex_);
            if (busy_) raise("Error", "The session is in use by another thread.", "busy");
            busy_ = true;
        }
        caller_ = std::this_thread::get_id();
        progress_ = std::move(progress);
        seen_ = {};
        found_ = false;
        pending_.reset();
        SigintGuard guard(s.transport());
        {
            py::gil_scoped_release unlocked;
            op(s);
        }
        guard.restore();
        progress_ = py::none();
        caller_ = {};
        if (closing_ || pending_ || guard.fired()) session_.reset();
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
        if (closing_) {
            pending_.reset();
            raise("Error", "The session was closed during the call.", "closed");
        }
        if (pending_) {
            std::unique_ptr<py::error_already_set> e = std::move(pending_);
            e->restore();
            throw py::error_already_set();
        }
        if (guard.fired()) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            raise("Error", "The call was interrupted.", "interrupted");
        }
    }

    // The session's sink, on the thread of the operation (without the GIL).
    void report(const Event& e)
    {
        if (const auto* v = std::get_if<event::VersionSeen>(&e)) seen_ = *v;
        if (std::holds_alternative<event::RemoteFileFound>(e)) found_ = true;
        if (pending_ || closing_ || !progress_ || progress_.is_none()) return;
        py::gil_scoped_acquire locked;
        try {
            event_lines(e, [&](const char* kind, std::span<const Field> fields) {
                py::dict d;
                for (const Field& f : fields) std::visit(FieldValue{d, f.key}, f.value);
                progress_(kind, d);
            });
        } catch (py::error_already_set& raised) {
            pending_ = std::make_unique<py::error_already_set>(std::move(raised));
            session_->interrupt();
        }
    }

    [[noreturn]] void raise_identify_failure(const Error& e)
    {
        if (e.code == Errc::no_reply) raise(e, "No board answered on " + path_ + ".");
        raise_failure(e, Peer::board);
    }

    [[noreturn]] void raise_failure(const Error& e, Peer peer, const std::string& name = {})
    {
        const char* who = peer == Peer::board ? "The board" : "The serving station";
        switch (e.code) {
        case Errc::port_lost:
        {
            // The library words it as the console does: "Lost the serial port PATH: WHY".
            const std::string head = "Lost the serial port " + path_;
            const std::string why = e.message.rfind(head, 0) == 0 ? e.message.substr(head.size()) : "";
            raise(e, "The port " + path_ + " was lost" + why + ".");
        }
        case Errc::no_reply: raise(e, std::string(who) + " on " + path_ + " stopped answering.");
        case Errc::verify_mismatch:
            raise(e, peer == Peer::board ? "A block read back from the board differs from the image."
                                              : "The serving station's copy of " + name + " differs from this one.");
        case Errc::name_too_long: raise(e, "The name " + name + " is too long for the serving station.");
        default: raise(e, sentence(e.message));
        }
    }

    [[noreturn]] static void raise_open_failure(const std::string& path, const Error& e)
    {
        switch (e.code) {
        case Errc::port_not_found: raise(e, "There is no serial port " + path + ".");
        case Errc::port_permission: raise(e, "Permission to open " + path + " was denied.");
        case Errc::port_in_use: raise(e, path + " is in use by another program.");
        case Errc::port_not_serial: raise(e, path + " is not a serial port.");
        default: raise(e, with_reason("Could not open " + path, e));
        }
    }

    std::optional<Session> session_;
    std::string path_;
    py::object progress_ = py::none();
    event::VersionSeen seen_{};  // the last version reply
    bool found_ = false;         // the serving station announced the file it sends
    std::unique_ptr<py::error_already_set> pending_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;                 // under mutex_
    std::atomic<bool> closing_{false};  // close() came during the call
    std::thread::id caller_{};          // the thread of the call in progress
};

Image image_or_raise(Result<Image> image, const std::string& path)
{
    if (image) return std::move(image).value();
    const Error& e = image.error();
    switch (e.code) {
    case Errc::file_open_failed: raise_file(e, with_reason("Could not open the image " + path, e), path);
    case Errc::file_read_failed: raise_file(e, with_reason("Could not read the image " + path, e), path);
    default: raise(e, sentence(e.message));
    }
}

ImageFormat format_named(const std::string& name)
{
    if (name == "raw" || name == "bin") return ImageFormat::raw;
    if (name == "hex" || name == "ihex") return ImageFormat::intel_hex;
    if (name == "srec") return ImageFormat::srec;
    if (name == "elf") return ImageFormat::elf;
    raise("Error", "Unknown image format '" + name + "' (raw, hex, srec or elf).", "invalid_argument");
}

py::tuple port_tuple(const PortInfo& p)
{
    return py::make_tuple(p.path, p.name, p.driver, p.usb, p.vendor_id, p.product_id, p.serial, p.manufacturer,
                          p.product);
}

PortInfo port_of(const py::handle& t)
{
    auto item = [&](size_t i) { return t[py::int_(i)]; };
    return PortInfo{item(0).cast<std::string>(), item(1).cast<std::string>(),   item(2).cast<std::string>(),
                    item(3).cast<bool>(),        item(4).cast<uint16_t>(),      item(5).cast<uint16_t>(),
                    item(6).cast<std::string>(), item(7).cast<std::string>(),   item(8).cast<std::string>()};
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
    m.def(
        "load_image",
        [](const std::string& path, const std::string& format) {
            return image_or_raise(format.empty() ? load_image(path) : load_image(path, format_named(format)), path);
        },
        py::arg("path"), py::arg("format") = "");
    m.def(
        "image_from_bytes",
        [](py::bytes data, const std::string& format) {
            const std::string_view view = data;
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(view.data()), view.size());
            return image_or_raise(load_image(bytes, format_named(format)), "<bytes>");
        },
        py::arg("data"), py::arg("format") = "raw");
    m.def("port_device_path", [](const std::string& name) { return port_device_path(name); });
    m.def("list_ports", [] {
        py::list ports;
        for (const PortInfo& p : list_ports()) ports.append(port_tuple(p));
        return ports;
    });
    m.def(
        "find_port",
        [](const std::string& selector, const py::iterable& given) {
            std::vector<PortInfo> ports;
            for (const py::handle& t : given) ports.push_back(port_of(t));
            auto found = find_port(selector, ports);
            if (!found) raise(found.error().code, sentence(found.error().message));
            return *found;
        },
        py::arg("selector"), py::arg("ports"));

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
        .def("serve", &PySession::serve, py::arg("folder"), py::arg("stop"), py::arg("progress"));
}
