/*
 * Turns the library's Error values into Python exceptions from quillan.errors. The family of the
 * error code picks the class, while the code's catalogue name and the failed steps travel as
 * attributes. Every path sets the finished exception as Python's current error and then throws
 * py::error_already_set, so callers must hold the GIL. The text comes from the caller, helped by
 * sentence, which tidies library wording, and with_reason, which adds the system's reason.
 */
#include "python/src/errors.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace quillan_py {

using namespace quillan;

namespace {

// The steps that failed, innermost first, by their catalogue names.
py::tuple steps_of(const Error& e)
{
    // The tuple gets its full length first and is filled by index, since a Python tuple does not
    // grow. An error without steps gives an empty tuple.
    py::tuple steps(e.steps.size());
    for (size_t i = 0; i < e.steps.size(); ++i) steps[i] = entry(e.steps[i]).name;
    return steps;
}

}  // namespace

const char* error_class(Errc code)
{
    // A family with no row here falls through to "Error", so a new family needs a row to raise a
    // class of its own. The family "lost", for example, gives PortLost.
    static constexpr std::pair<std::string_view, const char*> classes[] = {
        {"port", "PortError"}, {"lost", "PortLost"},     {"timeout", "Timeout"}, {"refused", "Refused"},
        {"verify", "VerifyError"}, {"image", "ImageError"}, {"file", "FileError"},
    };
    for (const auto& [family, cls] : classes)
        if (family == entry(code).family) return cls;
    return "Error";
}

// The other overloads end here. The attributes are set on the instance before it becomes the
// current error, and that must come before the throw, because error_already_set takes over
// whatever error Python has pending.
[[noreturn]] void raise(const char* cls_name, const std::string& message, const char* code, py::tuple steps)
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

// Without an errno there is no OSError to match, so the failure is raised as a plain quillan
// error.
[[noreturn]] void raise_file(const Error& e, const std::string& message, const std::string& file)
{
    if (e.system_error == 0) raise(e, message);
    py::object exc = py::module_::import("quillan.errors")
                         .attr("_file_error")(error_class(e.code), message, entry(e.code).name, e.system_error, file);
    exc.attr("steps") = steps_of(e);
    // The type is read from the instance, since _file_error chooses the class and it need not be
    // the one error_class names.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Passes repeat until none of the endings matches, because cutting one can bare another. "no
// reply, ERROR" loses "ERROR" and the space in the first pass and the comma in the second, and
// comes out as "No reply."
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
    // Text made up of endings alone leaves nothing, and the index text[0] below needs at least one
    // character.
    if (text.empty()) return "The call failed.";
    // A word begins it, not a name (a path, a selector).
    const size_t word = text.find(' ');
    // Only a first word made wholly of ASCII letters may get a capital. In "/dev/x is gone" the
    // slash fails the test, so the path keeps its spelling.
    const bool letters = std::all_of(text.begin(), word == std::string::npos ? text.end() : text.begin() + word,
                                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (letters && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

// The system's text follows a colon, so its first letter is lowered: "No such file or directory"
// ends as "HEAD: no such file or directory." A zero system_error means no reason is known.
std::string with_reason(const std::string& head, const Error& e)
{
    if (e.system_error == 0) return head + ".";
    std::string why = std::strerror(e.system_error);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return head + ": " + why + ".";
}

[[noreturn]] void raise_open_session_failure(const std::string& path, uint32_t baud, const Error& e)
{
    // A remote port's failures come as the library words them, one line each.
    if (is_remote_port(path)) raise(e.code, sentence(e.message) + ".");
    // These sentences speak of a local serial port, which is why remote paths have been dealt with
    // before the switch. Each case raises and never returns, so none falls into the next.
    switch (e.code) {
    case Errc::port_not_found: raise(e, "There is no serial port " + path + ".");
    case Errc::port_permission: raise(e, "Permission to open " + path + " was denied.");
    case Errc::port_in_use: raise(e, path + " is in use by another program.");
    case Errc::port_not_serial: raise(e, path + " is not a serial port.");
    case Errc::invalid_argument: raise(e.code, std::to_string(baud) + " is not a baud rate quillan can set.");
    case Errc::rate_refused: raise(e.code, sentence(e.message) + ".");
    case Errc::configure_failed:
        raise(e.code, "Could not set " + settings_text(baud, LineSettings{}) + " on " + path + ".");
    default: raise(e, with_reason("Could not open " + path, e));
    }
}

// Takes the result by value so that the image can be moved out, not copied. Only the open and read
// failures go through raise_file with the path; other codes keep the library's own wording.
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

// Names are matched exactly, case included, so "ELF" is refused.
ImageFormat format_named(const std::string& name)
{
    if (name == "raw" || name == "bin") return ImageFormat::raw;
    if (name == "hex" || name == "ihex") return ImageFormat::intel_hex;
    if (name == "srec") return ImageFormat::srec;
    if (name == "elf") return ImageFormat::elf;
    raise("Error", "Unknown image format '" + name + "' (raw, hex, srec or elf).", "invalid_argument");
}

}  // namespace quillan_py
