// The serial port: opened by name, exclusively; rate as a number and named
// line settings; the settings found at open are put back when it closes.
// It is the transport a plain port name opens.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quillan/export.h"
#include "quillan/result.h"
#include "quillan/transport.h"

namespace quillan::detail {
struct SerialPort;  // the platform's record, inside the library
}

namespace QUILLAN_API quillan {

// The rates the command line offers, in the order it lists them.
std::span<const uint32_t> standard_rates();

// The device a port name opens on this platform ("COM3", "ttyUSB0", "/dev/x").
std::string port_device_path(const std::string& name);

// Puts every open port back as it was found (line settings, low latency,
// exclusive use), for the handler of a signal that ends the process: the
// ports stay open and must not be used afterwards. Async-signal-safe.
void restore_ports_for_exit();

class Port final : public Transport {
public:
    // Opens the port exclusively; the error names the path that was tried.
    static Result<Port> open(const std::string& name);

    Port() = default;  // no port: what a moved-from one is
    Port(Port&&) noexcept;
    Port& operator=(Port&&) noexcept;
    ~Port() override;

    Result<void> write(std::span<const uint8_t> bytes, Deadline deadline) override;
    Result<size_t> read(std::span<uint8_t> into, Deadline deadline) override;
    // Applies rate and settings and reads them back: a rate the driver did
    // not take fails with rate_refused and the rate it kept in the message.
    Result<void> configure(uint32_t rate, LineSettings settings = {}) override;
    void drain() override;
    // The device path that was opened.
    const std::string& name() const override { return path(); }
    uint32_t rate() const override;
    LineSettings settings() const override;
    // Ends the port's use from another thread or a signal handler: the wait
    // in progress returns (at once in a thread the signal interrupted, else
    // by its time-out), and every later call on the line fails with
    // port_lost. Closing still puts the settings back. Async-signal-safe.
    void interrupt() override;

    const std::string& path() const;
    bool configured() const;
    // "115200 8N1".
    std::string settings_text() const;

private:
    struct Closer {
        void operator()(detail::SerialPort* h) const;
    };
    explicit Port(detail::SerialPort* h) : h_(h) {}
    std::unique_ptr<detail::SerialPort, Closer> h_;
};

}  // namespace quillan
