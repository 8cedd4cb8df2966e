// The serial port: opened by name, exclusively; rate as a number and named
// line settings; the settings found at open are put back when it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quillan/result.h"

struct SerialPort;  // the platform's record

namespace quillan {

enum class Parity : uint8_t { none, even, odd };
enum class StopBits : uint8_t { one, two };

struct LineSettings {
    uint8_t data_bits = 8;  // 5..8
    Parity parity = Parity::none;
    StopBits stop_bits = StopBits::one;
};

// The rates the command line offers, in the order it lists them.
std::span<const uint32_t> standard_rates();

// The device a port name opens on this platform ("COM3", "ttyUSB0", "/dev/x").
std::string port_device_path(std::string_view name);

// Puts every open port back as it was found (line settings, low latency,
// exclusive use), for the handler of a signal that ends the process: the
// ports stay open and must not be used afterwards. Async-signal-safe.
void restore_ports_for_exit();

class Port {
public:
    // Opens the port exclusively; the error names the path that was tried.
    static Result<Port> open(std::string_view name);

    Port() = default;  // no port: what a moved-from one is
    Port(Port&&) noexcept;
    Port& operator=(Port&&) noexcept;
    ~Port();

    // Applies rate and settings and reads them back: a rate the driver did
    // not take fails with rate_refused and the rate it kept in the message.
    Result<void> configure(uint32_t rate, LineSettings settings = {});

    const std::string& path() const;
    bool configured() const;
    uint32_t rate() const;
    LineSettings settings() const;
    // "115200 8N1".
    std::string settings_text() const;

    // Ends the port's use from another thread or a signal handler: the wait
    // in progress returns (at once in a thread the signal interrupted, else
    // by its time-out), and every later call on the line fails as for a
    // device that is gone (port_lost), without the lost-port handler.
    // Closing still puts the settings back. Async-signal-safe.
    void interrupt() const;

    SerialPort* handle() const { return h_.get(); }

private:
    struct Closer {
        void operator()(SerialPort* h) const;
    };
    explicit Port(SerialPort* h) : h_(h) {}
    std::unique_ptr<SerialPort, Closer> h_;
};

// A device that vanished during a run cannot come back. The handler (one per
// process; the command line ends the run in it) is told the path and why;
// without one, or when it returns, the call that saw it fails with port_lost.
using PortLostHandler = void (*)(const char* path, const char* why);
void set_port_lost_handler(PortLostHandler handler);

}  // namespace quillan
