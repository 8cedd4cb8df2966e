// quillan._core's errors: every failure raised as the quillan.errors class
// of its code's family, with a plain sentence, `code` and `steps`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "quillan/quillan.h"

namespace quillan_py {

namespace py = pybind11;

// The class of quillan.errors an error code's family raises.
const char* error_class(quillan::Errc code);
[[noreturn]] void raise(const char* cls_name, const std::string& message, const char* code,
                        py::tuple steps = py::tuple());
[[noreturn]] void raise(quillan::Errc code, const std::string& message);
// With the error's code and steps.
[[noreturn]] void raise(const quillan::Error& e, const std::string& message);
// A local file's failure, as the quillan error that is also the OSError of
// its errno (FileNotFoundError, PermissionError, ...).
[[noreturn]] void raise_file(const quillan::Error& e, const std::string& message, const std::string& file);
// A port that could not be opened or would not take its rate, in words.
[[noreturn]] void raise_open_session_failure(const std::string& path, uint32_t baud, const quillan::Error& e);
// A message of the library (or a console text) as a sentence: the console's
// endings (" !", ", ERROR", "Exiting... !") dropped, a capital, a full stop.
std::string sentence(std::string text);
// "HEAD: the system's reason." or "HEAD."
std::string with_reason(const std::string& head, const quillan::Error& e);

quillan::Image image_or_raise(quillan::Result<quillan::Image> image, const std::string& path);
// "raw", "hex", "srec", "elf" (and their other names); Error otherwise.
quillan::ImageFormat format_named(const std::string& name);

}  // namespace quillan_py
