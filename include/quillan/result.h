// One error style for the whole library: a value or an error code with a
// message. The toolchain has no std::expected, hence this small type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillan/export.h"

namespace QUILLAN_API quillan {

// The codes and what each means: quillan/events.def.
enum class Errc : uint8_t {
#define QUILLAN_ERRC(name, family) name,
#include "quillan/events.def"
};

// The steps that failed on the error's way up, each once (quillan/events.def:
// their console text and their names), the innermost first.
enum class Failure : uint8_t {
#define QUILLAN_FAILURE(name, group) name,
#include "quillan/events.def"
};

struct Error {
    Errc code;
    std::string message;
    int system_error = 0;  // errno, or GetLastError on Windows, where one tells
    std::vector<Failure> steps = {};
    // port_lost: the port as it was named, and why it went as the system or
    // the transport tells it ("the device hung up", "the port was stopped").
    std::string port = {};
    std::string reason = {};
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_{};
    bool failed_ = false;
};

inline Error make_error(Errc code, std::string message = {}) { return Error{code, std::move(message), 0}; }
inline Error make_error(Failure step, Errc code, std::string message = {})
{
    return Error{code, std::move(message), 0, {step}};
}
// The error as it leaves a step that failed because of it.
inline Error failed_at(Failure step, Error e)
{
    e.steps.push_back(step);
    return e;
}

}  // namespace quillan
