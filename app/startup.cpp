#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/console_sink.h"
#include "app/exit_status.h"
#include "app/options.h"
#include "app/run_selection.h"
#include "host/interrupt.h"

namespace {
constexpr const char* kWebAddress = "https://quillan.example.org";

// A vanished device ends the run at once: nothing more can reach the board.
// The line settings and the terminal are put back as on Ctrl-C; the exit
// flushes and closes the open files.
[[noreturn]] void end_run_on_lost_port(const char* path, const char* why)
{
    // A progress line may stand unfinished before this one.
    std::printf("\nLost the serial port %s: %s\n\r", path, why);
    interrupt_run_restorers();
    std::printf("exit done \n\r");
    std::exit(EXIT_FAILED);
}

void say_port_error(const quillan::Error& e)
{
    std::fflush(stdout);
    if (e.code == quillan::Errc::open_failed) std::fprintf(stderr, "Could not open Comport: %s", e.message.c_str());
    if (e.code == quillan::Errc::rate_refused) std::fprintf(stderr, "%s\n", e.message.c_str());
}
}  // namespace

std::optional<quillan::Session> init_local_system(const RunOptions& options)
{
    std::printf("Firmware update utility v1.1, visit %s \n\r", kWebAddress);
    auto port = quillan::Port::open(options.port_name);
    if (!port) {
        say_port_error(port.error());
        return std::nullopt;
    }
    if (const auto set = port->configure(options.baud); !set) {
        say_port_error(set.error());
        return std::nullopt;
    }
    std::printf("Serial Config: %s %s\n", port->path().c_str(), port->settings_text().c_str());
    return quillan::Session(std::move(port).value(), console_report, {options.no_bus_timeout});
}

int quillan_main(int argc, char** argv)
{
    // Unbuffered, so that progress shows at once and nothing is lost on Ctrl-C.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    RunOptions options;
    if (parse_options(argc, argv, options) != 0) return EXIT_USAGE;
    interrupt_install();
    quillan::set_port_lost_handler(end_run_on_lost_port);

    uint8_t status;
    if (auto session = init_local_system(options)) {
        status = select_run(*session, options);
    } else {
        std::printf("Could not init local system, Exiting... !\n\r");
        status = EXIT_FAILED;
    }
    // The session is gone here: closing the port restored the line settings.
    std::printf("exit done \n\r");
    return status;
}
