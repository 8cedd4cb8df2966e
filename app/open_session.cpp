/*
 * Opens one port, puts a session on it and says on the console what went wrong if that fails.
 * open_session lets session_on do the opening, either through the library's own function or, with
 * a batch, step by step so that the hand-over can be put between port and session. A failure ends
 * as an empty optional, with its text already given to the console.
 */
#include "app/open_session.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/console_out.h"
#include "app/hand_over_transport.h"
#include "app/options.h"
#include "quillan/open_failure.h"
#include "quillan/remote.h"
#include "quillan/session.h"
#include "quillan/transport.h"

namespace {

constexpr const char* WEB_ADDRESS = "https://quillan.example.org";

// Sorts a local port's error by the step that failed: a refused rate has its own message, other
// refused settings get a fixed failure text, and what remains is treated as a failed open with a
// reason looked up for it.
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
    const std::string why = quillan::open_failure_reason(e);
    console.err("Could not open Comport: " + e.message + "\n" + why + "\n");
    console.failure("Could not open Comport: " + e.message + ": " + why);
}


// As quillan::open_session, with the port under the hand-over when there is a batch.
quillan::Result<quillan::Session> session_on(const std::string& name, const RunOptions& options,
                                             quillan::Reporter reporter, ConsoleBatch* batch)
{
    if (!batch) return quillan::open_session(name, options.baud, std::move(reporter), {options.no_bus_timeout});
    auto port = quillan::open_transport(name);
    if (!port) return port.error();
    // The line is set before the session exists; on an error the port is released on return.
    if (auto set = (*port)->configure(options.baud); !set) return set.error();
    return quillan::Session(hand_over_in_waits(std::move(port).value(), *batch), std::move(reporter),
                            {options.no_bus_timeout});
}

}  // namespace

void print_banner() { std::printf("Firmware update utility v1.1, visit %s \n\r", WEB_ADDRESS); }

std::optional<quillan::Session> open_session(const std::string& name, const RunOptions& options, ConsoleOut& console,
                                             quillan::Reporter reporter, ConsoleBatch* batch)
{
    auto session = session_on(name, options, std::move(reporter), batch);
    if (!session) {
        // A remote port's failures (connect, negotiation, settings), and a
        // name no transport takes, are one line each.
        const quillan::Error& e = session.error();
        if (quillan::is_remote_port(name)) {
            console.error(e);
            console.err(e.message + "\n");
            console.failure(e.message);
        } else {
            say_port_error(e, console);
        }
        return std::nullopt;
    }
    // Rate and settings are asked of the transport, so the line shows what the port reports and
    // not what the options requested. This must come before the session is moved out.
    const quillan::Transport& t = session->transport();
    console.out(formatted("Serial Config: %s %s\n", t.name().c_str(), quillan::settings_text(t.rate(), t.settings()).c_str()));
    return std::move(session).value();
}
