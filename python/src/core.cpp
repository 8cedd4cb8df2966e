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
#include <span>
#include <string_view>
#include <string>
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

[[noreturn]] void raise(const char* cls_name, const std::string& message, const char* code)
{
    py::object cls = py::module_::import("quillan.errors").attr(cls_name);
    py::object exc = cls(message);
    exc.attr("code") = code;
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise(Errc code, const std::string& message) { raise(error_class(code), message, entry(code).name); }

// The line the command line prints for a step that failed, without the
// line ends around it; empty for progress and for steps that went well.
std::string failure_text(const Event& e)
{
    if (!is_failure(e)) return {};
    const std::string text = console_text(e);
    const auto first = text.find_first_not_of(" \n\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \n\r") - first + 1);
}

const char* state_name(BoardState s) { return s == BoardState::bootloader ? "bootloader" : "application"; }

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
        std::string bytes(length, '\0');
        std::optional<Result<void>> r;
        call(progress, [&](Session& s) {
            r.emplace(read_out(s, address, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())));
        });
        if (!*r) raise_failure(r->error());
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
