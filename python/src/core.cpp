// quillan._core: the library's sessions, images and file service for Python.
// Every call that waits on the line runs without the GIL; Ctrl-C on the main
// thread ends it, closes the port (its settings put back) and raises
// KeyboardInterrupt.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/src/errors.h"
#include "python/src/ledger.h"
#include "python/src/session.h"
#include "quillan/quillan.h"

namespace py = pybind11;
using namespace quillan;
using namespace quillan_py;

namespace {

// The order of these nine items is a contract with port_of, which reads them back by index: a
// field added or moved here must change there too.
py::tuple port_tuple(const PortInfo& p)
{
    return py::make_tuple(p.path, p.name, p.driver, p.usb, p.vendor_id, p.product_id, p.serial, p.manufacturer,
                          p.product);
}

PortInfo port_of(const py::handle& t)
{
    // Items are fetched by position, and each cast checks its type: a tuple too short, or a vendor
    // id above 65535, ends in a Python exception instead of a half-filled PortInfo.
    auto item = [&](size_t i) { return t[py::int_(i)]; };
    return PortInfo{item(0).cast<std::string>(), item(1).cast<std::string>(),   item(2).cast<std::string>(),
                    item(3).cast<bool>(),        item(4).cast<uint16_t>(),      item(5).cast<uint16_t>(),
                    item(6).cast<std::string>(), item(7).cast<std::string>(),   item(8).cast<std::string>()};
}

// A call's options as a JSON object, the port's rate first; values are JSON already.
std::string options_json(const PySession& s, std::initializer_list<std::pair<const char*, std::string>> fields)
{
    // With a rate of 115200 and the one field verify set to true this gives
    // {"baud":115200,"verify":true}. The rate is there even when no fields are given, so each
    // further field can start with its comma.
    std::string out = "{\"baud\":" + std::to_string(s.rate());
    // Values go in as they stand: a number or true may be passed plain, but a string must have
    // gone through json_text, or its quotes would be missing and its content could break the
    // object.
    for (const auto& [key, value] : fields) out += std::string(",\"") + key + "\":" + value;
    return out + "}";
}

std::string json_text(const std::string& s)
{
    std::string out = "\"";
    // The bytes are taken as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative, fall below 0x20 and be escaped as a control character. As it is, bytes from 0x80
    // up pass through unchanged.
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out + "\"";
}

#if !QUILLAN_WITH_LEDGER
// This build has no ledger: a call given one is refused before it runs.
template <class Call>
auto recorded(PySession&, const py::object& ledger, const CallFacts&, Call&& call) -> decltype(call())
{
    if (!ledger.is_none()) raise(Errc::invalid_argument, "This quillan was built without the ledger.");
    // Returning the call's result also works when it is void, so put, get and remove share this
    // template with the calls that return a value.
    return call();
}
#endif

}  // namespace

// Operations that take a ledger follow one pattern: the binding gathers the facts of the call,
// wraps the session's method in a lambda and gives both to recorded, which decides whether the
// lambda runs. The other session methods are bound directly.
PYBIND11_MODULE(_core, m)
{
    m.doc() = "quillan's library: sessions over a serial line, images, the file service";

    m.attr("APP_START") = app_start;
    m.attr("APP_END") = app_end;
    m.attr("BLOCK_SIZE") = block_size;

    py::class_<Image>(m, "Image")
        .def_property_readonly("data", [](const Image& i) {
            // The bytes object gets a copy, so it stays valid after the image is gone; each read
            // of the property copies anew.
            return py::bytes(reinterpret_cast<const char*>(i.bytes.data()), i.bytes.size());
        });
    m.def(
        "load_image",
        [](const std::string& path, const std::string& format) {
            // An empty format leaves the choice to the loader that is given the path alone;
            // format_named sees a name only when the caller gave one.
            return image_or_raise(format.empty() ? load_image(path) : load_image(path, format_named(format)), path);
        },
        py::arg("path"), py::arg("format") = "");
    m.def(
        "image_from_bytes",
        [](py::bytes data, const std::string& format) {
            // The view and the span point into the Python object's own buffer without a copy; the
            // data parameter holds a reference that keeps it alive during the load.
            const std::string_view view = data;
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(view.data()), view.size());
            // There is no path here, so a fixed label takes its place, and the format defaults to
            // raw instead of being left open.
            return image_or_raise(load_image(bytes, format_named(format)), "<bytes>");
        },
        py::arg("data"), py::arg("format") = "raw");
    m.def("image_format_name", [](const std::string& path) { return image_format_name(image_format_of(path)); });
    m.def("port_device_path", [](const std::string& name) { return port_device_path(name); });
    m.def("list_ports", [] {
        py::list ports;
        for (const PortInfo& p : list_ports()) ports.append(port_tuple(p));
        return ports;
    });
    m.def(
        "find_port",
        [](const std::string& selector, const py::iterable& given) {
            // The search runs over the ports the caller hands in, not over a fresh listing. They
            // may come from any iterable, as tuples laid out like those of list_ports.
            std::vector<PortInfo> ports;
            for (const py::handle& t : given) ports.push_back(port_of(t));
            auto found = find_port(selector, ports);
            // A failed search becomes a Python exception; the dereference below relies on raise
            // not returning.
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
        .def(
            "update",
            [](PySession& s, const Image& image, bool verify, int tries, py::object progress, py::object ledger,
               const std::string& name, const std::string& format) {
                // The facts point to the caller's image and do not copy it; the argument keeps it
                // alive for the length of the call. The tries count goes to the update alone and
                // is not among the options.
                return recorded(s, ledger,
                                {.operation = "update", .options = options_json(s, {{"verify", verify ? "true" : "false"}}), .image = &image,
                                 .image_name = name, .image_format = format},
                                [&] { return s.update(image, verify, tries, progress); });
            },
            py::arg("image"), py::arg("verify"), py::arg("tries"), py::arg("progress"), py::arg("ledger") = py::none(),
            py::arg("name") = "", py::arg("format") = "")
        .def(
            "read_memory",
            [](PySession& s, uint32_t address, uint32_t length, py::object progress, py::object ledger) {
                // JSON has no hexadecimal numbers, so the address is written in decimal:
                // 0x08000000 becomes 134217728.
                return recorded(s, ledger,
                                {.operation = "readout", .options = options_json(s, {{"address", std::to_string(address)},
                                                                                 {"length", std::to_string(length)}})},
                                [&] { return s.read_memory(address, length, progress); });
            },
            py::arg("address"), py::arg("length"), py::arg("progress"), py::arg("ledger") = py::none())
        .def(
            "put",
            [](PySession& s, const std::string& local, const std::string& remote, bool verify, py::object progress,
               py::object ledger) {
                // The remote name is free text and so is quoted by json_text, while verify is
                // written as a bare JSON word. The local path is not among the facts.
                recorded(s, ledger, {.operation = "put",
                          .options = options_json(s, {{"verify", verify ? "true" : "false"}, {"file", json_text(remote)}})},
                         [&] { s.put(local, remote, verify, progress); });
            },
            py::arg("local"), py::arg("remote"), py::arg("verify"), py::arg("progress"), py::arg("ledger") = py::none())
        .def(
            "get",
            [](PySession& s, const std::string& remote, const std::string& local, bool verify, py::object progress,
               py::object ledger) {
                // Unlike put, this names the local file in the facts, as the output of the call.
                recorded(s, ledger,
                         {.operation = "get",
                          .options = options_json(s, {{"verify", verify ? "true" : "false"}, {"file", json_text(remote)}}),
                          .output = local},
                         [&] { s.get(remote, local, verify, progress); });
            },
            py::arg("remote"), py::arg("local"), py::arg("verify"), py::arg("progress"), py::arg("ledger") = py::none())
        .def(
            "remove",
            [](PySession& s, const std::string& remote, py::object progress, py::object ledger) {
                recorded(s, ledger, {.operation = "remove", .options = options_json(s, {{"file", json_text(remote)}})},
                         [&] { s.remove(remote, progress); });
            },
            py::arg("remote"), py::arg("progress"), py::arg("ledger") = py::none())
        .def(
            "list",
            [](PySession& s, const std::string& path, py::object progress, py::object ledger) {
                // The path listed goes under the same "file" key that put, get and remove use for
                // the remote name.
                return recorded(s, ledger, {.operation = "list", .options = options_json(s, {{"file", json_text(path)}})},
                                [&] { return s.list(path, progress); });
            },
            py::arg("path"), py::arg("progress"), py::arg("ledger") = py::none())
        .def("role_change", &PySession::role_change, py::arg("progress"))
        .def("serve", &PySession::serve, py::arg("folder"), py::arg("stop"), py::arg("progress"));

#if QUILLAN_WITH_LEDGER
    // Without the ledger the module has no Ledger class at all, yet the methods above keep their
    // ledger argument and accept None for it.
    py::class_<PyLedger>(m, "Ledger")
        .def(py::init<const std::string&, const std::string&>(), py::arg("where"), py::arg("spool") = "")
        .def_property_readonly("where", [](PyLedger& l) { return l.ledger().where(); })
        .def_property_readonly("spool", [](PyLedger& l) { return l.ledger().spool_path(); })
        .def("list", &PyLedger::list, py::arg("board_id") = "", py::arg("image_sha256") = "", py::arg("station") = "",
             py::arg("since_ms") = py::none(), py::arg("until_ms") = py::none(), py::arg("failed") = false)
        .def("find", &PyLedger::find, py::arg("uuid"))
        .def("verify", &PyLedger::verify)
        .def("sync", &PyLedger::sync);
#endif
}
