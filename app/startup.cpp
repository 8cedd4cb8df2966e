#include "app/startup.h"

#include <cstdio>
#include <cstdlib>

#include "app/exit_status.h"
#include "app/options.h"
#include "app/run_selection.h"
#include "host/interrupt.h"
#include "host/timer.h"
#include "link/frame.h"

SerialHandle the_port;
std::string open_path;

namespace {
constexpr const char* kWebAddress = "https://quillan.example.org";

// A vanished device ends the run at once: nothing more can reach the board.
// The port and the open files are closed on the way out.
[[noreturn]] void end_run_on_lost_port()
{
    std::printf("exit done \n\r");
    std::exit(EXIT_FAILED);
}
}  // namespace

bool init_local_system()
{
    std::printf("Firmware update utility v1.1, visit %s \n\r", kWebAddress);
    the_port.reset(serial_open(run_options.port_name, open_path));
    if (!the_port) return false;
    if (serial_configure(the_port.get(), static_cast<int32_t>(run_options.baud_index), 3, 0, 0) != SERIAL_OK)
        return false;
    std::printf("Serial Config: %s %s\n", open_path.c_str(), serial_config_text(the_port.get()));
    timer_init();
    link_attach(the_port.get());
    return true;
}

int quillan_main(int argc, char** argv)
{
    // Unbuffered, so that progress shows at once and nothing is lost on Ctrl-C.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    tx_frame[FRAME_START] = FRAME_START_BYTE;
    tx_frame[FRAME_STATION_A] = 1;
    tx_frame[FRAME_STATION_B] = 0;

    if (parse_options(argc, argv) != 0) return 1;
    interrupt_install();
    serial_set_lost_handler(end_run_on_lost_port);

    uint8_t status;
    if (init_local_system()) {
        status = select_run();
    } else {
        std::printf("Could not init local system, Exiting... !\n\r");
        status = EXIT_FAILED;
    }
    the_port.reset();  // restores the line settings found at open
    std::printf("exit done \n\r");
    return status;
}
