/*
 * Carries a session's bytes to and from the page's port object, each write, read and configure
 * suspending the C++ until the page's promise settles. A negative result from the page sets lost_,
 * and interrupt() sets stopped_. Nothing here clears either flag, so from then on these three
 * calls fail with port_lost before reaching the page. A port that is to be used again needs a new
 * transport.
 */
#include "wasm/web_serial.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <chrono>
#include <utility>

// Each returns -1 once the port has gone.
EM_ASYNC_JS(int, web_port_write, (const uint8_t* bytes, int count), {
    return (await Module.quillanPort.write(HEAPU8.slice(bytes, bytes + count))) ? count : -1;
});
// A null from the page means the port has gone, while an empty array gives 0, which read() passes
// on as a success with no bytes.
EM_ASYNC_JS(int, web_port_read, (uint8_t* into, int size, double timeout_ms), {
    const got = await Module.quillanPort.read(size, timeout_ms);
    if (got === null) return -1;
    HEAPU8.set(got, into);
    return got.length;
});
// The rate the port runs at afterwards.
EM_ASYNC_JS(int, web_port_configure, (int rate, int data_bits, int parity, int stop_bits), {
    return await Module.quillanPort.configure(rate, data_bits, ["none", "even", "odd"][parity], stop_bits);
});
EM_JS(void, web_port_drain, (), { Module.quillanPort.drain(); });

using quillan::Errc;
using quillan::make_error;

WebSerialTransport::WebSerialTransport(std::string name) : name_(std::move(name)) {}

quillan::Error WebSerialTransport::lost_error() const
{
    // When both flags are set, the stop is the reason given.
    quillan::Error e = make_error(Errc::port_lost, "Lost the serial port " + name_ + ": " +
                                                       (stopped_ ? "the port was stopped" : "the device has gone"));
    e.port = name_;
    e.reason = stopped_ ? "the port was stopped" : "the device has gone";
    return e;
}

// The page's stream takes the bytes into its own queue and never holds a
// write up; a stop is seen at the next call.
quillan::Result<void> WebSerialTransport::write(std::span<const uint8_t> bytes, quillan::Deadline)
{
    if (lost_ || stopped_) return lost_error();
    if (bytes.empty()) return {};
    if (web_port_write(bytes.data(), static_cast<int>(bytes.size())) < 0) {
        lost_ = true;
        return lost_error();
    }
    return {};
}

quillan::Result<size_t> WebSerialTransport::read(std::span<uint8_t> into, quillan::Deadline deadline)
{
    if (lost_ || stopped_) return lost_error();
    // A deadline that never ends crosses to the page as -1, since a count of milliseconds cannot
    // express it.
    const double timeout_ms = deadline.is_never() ? -1.0 : static_cast<double>(deadline.remaining().count());
    // The size crosses as an int, so a larger span is capped and filled only in part; uncapped,
    // 0x80000000 would arrive negative.
    const int got = web_port_read(into.data(), static_cast<int>(std::min<size_t>(into.size(), 0x7FFFFFFF)), timeout_ms);
    if (got < 0) {
        lost_ = true;
        return lost_error();
    }
    // interrupt() can run while the read is suspended, so the flag is looked at again; bytes that
    // arrived meanwhile are dropped.
    if (stopped_) return lost_error();
    return static_cast<size_t>(got);
}

quillan::Result<void> WebSerialTransport::configure(uint32_t rate, quillan::LineSettings settings)
{
    // What the browser's serial port can be asked for.
    if (rate == 0 || (settings.data_bits != 7 && settings.data_bits != 8))
        return make_error(Errc::invalid_argument, "invalid line settings");
    if (lost_ || stopped_) return lost_error();
    const int kept = web_port_configure(static_cast<int>(rate), settings.data_bits, static_cast<int>(settings.parity),
                                        settings.stop_bits == quillan::StopBits::two ? 2 : 1);
    if (kept < 0) {
        lost_ = true;
        return lost_error();
    }
    // A port that stays at 115200 when asked for 921600 ends here with rate_refused. The port is
    // not marked lost, so another rate can be tried, and rate() still gives the last accepted one.
    if (static_cast<uint32_t>(kept) != rate)
        return make_error(Errc::rate_refused, "Could not set " + std::to_string(rate) + " baud on " + name_ +
                                                  ", the port offers " + std::to_string(kept) + " baud");
    rate_ = rate;
    settings_ = settings;
    return {};
}

void WebSerialTransport::drain()
{
    // A stopped port is still drained; only a lost one is left alone.
    if (!lost_) web_port_drain();
}
