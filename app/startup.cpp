#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/exit_status.h"
#include "app/options.h"
#include "app/port_report.h"
#include "app/run_selection.h"
#include "host/interrupt.h"
#include "host/open_diagnosis.h"
#include "host/port_list.h"
#include "host/port_selector.h"
#include "host/serial.h"
#include "host/timer.h"
#include "link/link.h"

namespace {
constexpr const char* kWebAddress = "https://quillan.example.org";

// A vanished device ends the run at once: nothing more can reach the board.
// The line settings and the terminal are put back as on Ctrl-C; the exit
// flushes and closes the open files.
[[noreturn]] void end_run_on_lost_port()
{
    interrupt_run_restorers();
    std::printf("exit done \n\r");
    std::exit(EXIT_FAILED);
}
}  // namespace

bool init_local_system(Link& link, const RunOptions& options)
{
    std::printf("Firmware update utility v1.1, visit %s \n\r", kWebAddress);
    std::string selected;
    const char* name = options.port_name;
    if (is_port_selector(name)) {
        if (!select_port(name, list_ports(), selected)) return false;
        name = selected.c_str();
    }
    std::string open_path;
    OpenError why;
    SerialHandle port(serial_open(name, open_path, &why));
    if (!port) {
        std::fprintf(stderr, "\n%s\n", open_failure_text(diagnose_open_failure(open_path, why)).c_str());
        return false;
    }
    if (serial_configure(port.get(), static_cast<int32_t>(options.baud_index), 3, 0, 0) != SERIAL_OK) return false;
    std::printf("Serial Config: %s %s\n", open_path.c_str(), serial_config_text(port.get()));
    timer_init();
    link_attach(link, std::move(port));
    return true;
}

int quillan_main(int argc, char** argv)
{
    // Unbuffered, so that progress shows at once and nothing is lost on Ctrl-C.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    RunOptions options;
    if (parse_options(argc, argv, options) != 0) return options.info_shown ? EXIT_DONE : EXIT_USAGE;
    if (options.list_ports) {
        print_port_list(list_ports());
        return EXIT_DONE;
    }
    interrupt_install();
    serial_set_lost_handler(end_run_on_lost_port);

    // The one link of the run; every operation works through it.
    Link link;
    link_init(link, options.no_bus_timeout);
    uint8_t status;
    if (init_local_system(link, options)) {
        status = select_run(link, options);
    } else {
        std::printf("Could not init local system, Exiting... !\n\r");
        status = EXIT_FAILED;
    }
    link.port.reset();  // restores the line settings found at open
    std::printf("exit done \n\r");
    return status;
}
