// A byte pipe to one board or station. The serial port is one; a network
// bridge, a browser's serial port or an in-process board are others. A
// session talks to its board through nothing else, so a program may hand it
// a transport of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quillan/export.h"
#include "quillan/deadline.h"
#include "quillan/result.h"

namespace QUILLAN_API quillan {

enum class Parity : uint8_t { none, even, odd };
enum class StopBits : uint8_t { one, two };

struct LineSettings {
    uint8_t data_bits = 8;  // 5..8
    Parity parity = Parity::none;
    StopBits stop_bits = StopBits::one;
};

// "115200 8N1"; "INVALID" for a rate of 0 or settings out of range.
std::string settings_text(uint32_t rate, LineSettings settings);

class Transport {
public:
    virtual ~Transport() = default;

    // Writes all of the bytes by the deadline, or fails: write_stalled when
    // the port has not taken them all by then (its output held by flow
    // control, or a device that stopped reading), port_lost once the other
    // end has gone or the transport was interrupted, which ends the wait.
    virtual Result<void> write(std::span<const uint8_t> bytes, Deadline deadline) = 0;
    // Waits until at least one byte has come or the deadline has passed and
    // puts what has come, up to into.size(), into `into`: how many (0: none
    // by then). Fails with port_lost once the other end has gone, and from
    // then on. One call is one wake-up: a caller that reads only when its
    // own bytes have run out reads the line once per batch that comes. It
    // may return early with 0; callers look at their deadline again.
    virtual Result<size_t> read(std::span<uint8_t> into, Deadline deadline) = 0;
    // Sets the rate and line settings and checks them against what the
    // other end took: rate_refused, with the rate it kept in the message,
    // when it kept another; invalid_argument for settings out of range.
    virtual Result<void> configure(uint32_t rate, LineSettings settings = {}) = 0;
    // Drops what has come and not been read, here and on the way.
    virtual void drain() = 0;
    // As messages and events name it.
    virtual const std::string& name() const = 0;
    // As last configured; 0 before.
    virtual uint32_t rate() const = 0;
    virtual LineSettings settings() const = 0;
    // Whether bytes come as the line carries them, so that a reader may
    // sleep through the rest of a frame and take it with one wake-up. A
    // network bridge hands them on in its own batches, which no reckoning by
    // the line's rate foresees: a reader there waits for each batch instead.
    virtual bool paced_by_line() const { return true; }
    // Ends the transport's use, from another thread or a signal handler:
    // the wait in progress returns, and every later read and write fails
    // with port_lost. Must be async-signal-safe (set a flag and wake the
    // wait, as a write to an eventfd or a socket's shutdown does).
    virtual void interrupt() = 0;
};

// Opens the port a name gives: a serial port's name or path ("COM3",
// "ttyUSB0", "/dev/x"), or SCHEME://... for a transport that a scheme names.
// An unknown scheme is invalid_argument.
Result<std::unique_ptr<Transport>> open_transport(const std::string& name);

}  // namespace quillan
