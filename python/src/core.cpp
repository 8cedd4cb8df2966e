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
#include "python/src/session.h"
#include "quillan/quillan.h"

namespace py = pybind11;
using namespace quillan;
using namespace quillan_py;

namespace {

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
