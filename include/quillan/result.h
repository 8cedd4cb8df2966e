// One error style for the whole library: a value or an error code with a
// message. The toolchain has no std::expected, hence this small type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace quillan {

enum class Errc : uint8_t {
    open_failed = 1,   // the port could not be opened (the kinds below say why, where known)
    port_not_found,
    port_permission,   // the user may not open it
    port_in_use,       // another program holds it
    port_not_serial,   // opened, but no serial port
    configure_failed,  // the port refused its line settings
    rate_refused,      // the driver kept another rate than the one asked for
    port_lost,         // the device vanished
    invalid_argument,
    no_reply,          // no matching reply within the time-out and its retries
    refused,           // the peer answered, and said no
    verify_mismatch,   // a block read back differs from the one written
    file_open_failed,  // a local file could not be opened or created
    file_read_failed,
    file_write_failed,
    image_refused,     // an image file with a fault (text formats, ELF)
    image_too_large,   // a raw image with data beyond the application area
    name_too_long,     // a remote name the serving side cannot take
    size_mismatch,     // a fetched file shorter or longer than announced
    fence_unanswered,  // no answer to the version query that rules out late replies
    line_busy,         // bytes kept coming and none answered the request
};

struct Error {
    Errc code;
    std::string message;
    int system_error = 0;  // errno, or GetLastError on Windows, where one tells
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

}  // namespace quillan
