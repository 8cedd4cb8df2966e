#include "app/open_session.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/console_out.h"
#include "app/options.h"
#include "app/port_report.h"
#include "host/open_diagnosis.h"
#include "quillan/transport.h"

namespace {

constexpr const char* kWebAddress = "https://quillan.example.org";

// The open failure's cause as the diagnosis takes it.
OpenError open_error_of(const quillan::Error& e)
{
    OpenError why;
    why.code = e.system_error;
    switch (e.code) {
    case quillan::Errc::port_not_found: why.fault = OpenFault::NOT_FOUND; break;
    case quillan::Errc::port_permission: why.fault = OpenFault::PERMISSION; break;
    case quillan::Errc::port_in_use: why.fault = OpenFault::IN_USE; break;
    case quillan::Errc::port_not_serial: why.fault = OpenFault::NOT_SERIAL; break;
    default: why.fault = OpenFault::OTHER; break;
    }
    return why;
}

void say_port_error(const quillan::Error& e, ConsoleOut& console)
{
    console.error(e);
    if (e.code == quillan::Errc::rate_refused) {
        console.err(e.message + "\n");
        console.failure(e.message);
        return;
    }
    if (e.code == quillan::Errc::configure_failed || e.code == quillan::Errc::invalid_argument) {
        console.failure("the port refused its line settings");
        return;
    }
    // The open failed; a second line says why and what helps.
    const std::string why = open_failure_text(diagnose_open_failure(e.message, open_error_of(e)));
    console.err("Could not open Comport: " + e.message + "\n" + why + "\n");
    console.failure("Could not open Comport: " + e.message + ": " + why);
}
}  // namespace

void print_banner() { std::printf("Firmware update utility v1.1, visit %s \n\r", kWebAddress); }

std::optional<quillan::Session> open_session(const std::string& name, const RunOptions& options, ConsoleOut& console,
                                             quillan::Reporter reporter, LostReaction on_lost)
{
    auto transport = quillan::open_transport(name);
    if (!transport && transport.error().code == quillan::Errc::invalid_argument) {
        console.error(transport.error());
        console.err(transport.error().message + "\n");
        console.failure(transport.error().message);
        return std::nullopt;
    }
    if (!transport) {
        say_port_error(transport.error(), console);
        return std::nullopt;
    }
    quillan::Transport& t = **transport;
    if (const auto set = t.configure(options.baud); !set) {
        say_port_error(set.error(), console);
        return std::nullopt;
    }
    console.out(formatted("Serial Config: %s %s\n", t.name().c_str(), quillan::settings_text(t.rate(), t.settings()).c_str()));
    return quillan::Session(watch_for_loss(std::move(transport).value(), on_lost), std::move(reporter),
                            {options.no_bus_timeout});
}
