// quillan::Port over the platform's serial module.
#include <algorithm>
#include <chrono>
#include <utility>

#include "host/interrupt.h"
#include "host/lost_port.h"
#include "host/serial.h"
#include "quillan/port.h"

namespace quillan {

using namespace detail;

void Port::Closer::operator()(detail::SerialPort* h) const { serial_close(h); }

std::string port_device_path(const std::string& name)
{
    return serial_device_path(name.c_str());
}

void restore_ports_for_exit() { interrupt_run_restorers(); }

// On failure the message holds only the path and system_error the system's code;
// open_failure_reason builds its explanation from these two and the error code.
Result<Port> Port::open(const std::string& name)
{
    std::string path;
    OpenError why;
    SerialPort* h = serial_open(name.c_str(), path, &why);
    if (h) return Port(h);
    Errc code = Errc::open_failed;
    switch (why.fault) {
    case OpenFault::NOT_FOUND: code = Errc::port_not_found; break;
    case OpenFault::PERMISSION: code = Errc::port_permission; break;
    case OpenFault::IN_USE: code = Errc::port_in_use; break;
    case OpenFault::NOT_SERIAL: code = Errc::port_not_serial; break;
    default: break;
    }
    Error e = make_error(code, path);
    e.system_error = why.code;
    return e;
}

Port::Port(Port&&) noexcept = default;
Port& Port::operator=(Port&&) noexcept = default;
Port::~Port() = default;

Result<void> Port::configure(uint32_t rate, LineSettings settings)
{
    if (!serial_settings_valid(rate, settings)) return make_error(Errc::invalid_argument, "invalid line settings");
    uint32_t offered = 0;
    switch (serial_configure(h_.get(), rate, settings, offered)) {
    case SERIAL_OK: return {};
    case SERIAL_BAD_SETTINGS: return make_error(Errc::invalid_argument, "invalid line settings");
    default: break;
    }
    // A nonzero offer means that the driver answered with another rate, so the error can name
    // both; zero leaves only the general failure.
    if (offered != 0)
        return make_error(Errc::rate_refused, "Could not set " + std::to_string(rate) + " baud on " + path() +
                                                  ", the driver offers " + std::to_string(offered) + " baud");
    return make_error(Errc::configure_failed, path());
}

namespace {

// The console's line for a gone device, without its line end.
Error lost_error(const SerialPort* h)
{
    const std::string& why = serial_lost_why(h);
    return port_lost_error(serial_path(h), why.empty() ? "the port was stopped" : why);
}

}  // namespace

Result<void> Port::write(std::span<const uint8_t> bytes, Deadline deadline)
{
    SerialPort* h = h_.get();
    if (serial_lost(h)) return lost_error(h);
    const uint8_t done = serial_write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), deadline);
    if (done == SERIAL_OK) return {};
    // Checked again because the port can be lost during the write; the loss is reported ahead of a
    // stall or a plain failure.
    if (serial_lost(h)) return lost_error(h);
    if (done == SERIAL_WRITE_STALLED) return write_stalled_error(path());
    return make_error(Errc::file_write_failed, "could not write to " + path());
}

// Takes what is already buffered without waiting; only when there is nothing does it wait once and
// try again. A timeout is a success with zero bytes, so callers must not read zero as the end of
// the port.
Result<size_t> Port::read(std::span<uint8_t> into, Deadline deadline)
{
    SerialPort* h = h_.get();
    if (serial_lost(h)) return lost_error(h);
    const auto count = static_cast<uint32_t>(std::min<size_t>(into.size(), SERIAL_BURST_SIZE));
    uint32_t got = serial_take(h, into.data(), count);
    if (got > 0) return size_t{got};
    // Capped one below SERIAL_WAIT_FOREVER, so that a very long but finite deadline is not
    // mistaken for an endless wait.
    const auto left = std::min<int64_t>(deadline.remaining().count(), SERIAL_WAIT_FOREVER - 1);
    serial_wait(h, deadline.is_never() ? SERIAL_WAIT_FOREVER : static_cast<uint32_t>(left));
    got = serial_take(h, into.data(), count);
    // Bytes that arrived before a loss during the wait are still delivered; the check at the top
    // of a later read reports the loss.
    if (got == 0 && serial_lost(h)) return lost_error(h);
    return size_t{got};
}

void Port::drain() { serial_drain(h_.get()); }

const std::string& Port::path() const { return serial_path(h_.get()); }
void Port::interrupt()
{
    // A moved-from Port has no handle, and interrupting it does nothing. The other methods pass
    // the handle on without this check, so they need an open port.
    if (h_) serial_stop(h_.get());
}
bool Port::configured() const { return serial_configured(h_.get()); }
uint32_t Port::rate() const { return serial_rate(h_.get()); }
LineSettings Port::settings() const { return serial_settings(h_.get()); }
std::string Port::settings_text() const { return serial_settings_text(rate(), settings()); }

std::string settings_text(uint32_t rate, LineSettings settings) { return serial_settings_text(rate, settings); }

}  // namespace quillan
