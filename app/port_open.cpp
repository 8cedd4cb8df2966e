/*
 * Opens a port by name, applies the baud rate, prints the settings and moves the port into a new
 * Session. The first step that fails ends the call with an empty result, after say_port_error has
 * chosen the console's words by the error's code.
 */
#include "app/port_open.h"

#include "app/console_out.h"
#include "app/options.h"
#include "quillan/open_failure.h"

namespace {

void say_port_error(const quillan::Error& e, ConsoleOut& console)
{
    console.error(e);
    if (e.code == quillan::Errc::rate_refused) {
        console.err(e.message + "\n");
        console.failure(e.message);
        return;
    }
    // Here failure() gets a fixed sentence; the error's own message reaches the console through
    // error() alone.
    if (e.code == quillan::Errc::configure_failed || e.code == quillan::Errc::invalid_argument) {
        console.failure("the port refused its line settings");
        return;
    }
    // The open failed; a second line says why and what helps.
    const std::string why = quillan::open_failure_reason(e);
    console.err("Could not open Comport: " + e.message + "\n" + why + "\n");
    console.failure("Could not open Comport: " + e.message + ": " + why);
}

}  // namespace

std::optional<quillan::Session> open_session(const std::string& name, const RunOptions& options, ConsoleOut& console,
                                             quillan::Reporter reporter)
{
    auto port = quillan::Port::open(name);
    if (!port) {
        say_port_error(port.error(), console);
        return std::nullopt;
    }
    if (const auto set = port->configure(options.baud); !set) {
        say_port_error(set.error(), console);
        return std::nullopt;
    }
    // Printed before the Session is made, because the port is moved into it and can no longer be
    // asked here for its path or settings.
    console.out(formatted("Serial Config: %s %s\n", port->path().c_str(), port->settings_text().c_str()));
    return quillan::Session(std::move(port).value(), std::move(reporter), {options.no_bus_timeout});
}
