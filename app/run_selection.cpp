#include "app/run_selection.h"

#include <cstdio>

#include "app/exit_status.h"
#include "app/options.h"
#include "device/device.h"
#include "device/download.h"
#include "device/readout.h"
#include "station/master.h"
#include "station/serve.h"

namespace {

uint8_t status_of(bool done) { return done ? EXIT_DONE : EXIT_FAILED; }

// A complete update ends with the state the board was programmed in.
uint8_t status_of(const DownloadResult& r) { return r.done ? r.state : EXIT_FAILED; }

// A complete read-out whose application start got no answer ends with the
// board's state found at the beginning.
uint8_t status_of(const ReadoutResult& r, DeviceState state)
{
    if (!r.complete) return EXIT_FAILED;
    return r.application_started ? EXIT_DONE : state;
}

}  // namespace

uint8_t select_run(Link& link, const RunOptions& o)
{
    if (o.serve) {
        serve_loop(link);
        return EXIT_DONE;
    }
    FirmwareImage image;
    if (o.download && !o.role_change && !download_image_load(o.file_name, image)) return EXIT_FAILED;
    const DeviceState state = dev_identify(link, 10);
    if (state == DEV_NO_ANSWER) {
        std::printf("Could not connect to remote system, Exiting... !\n\r");
        return EXIT_FAILED;
    }
    if (o.role_change) {
        bus_role_change(link);
        serve_loop(link);
        return state;
    }
    if (o.readout && !o.download)
        return status_of(memory_readout(link, o.file_name, o.start_address, o.length), state);
    if (o.download) return status_of(firmware_download(link, state, o.file_name, image, o.verify));
    if (o.put_file) return status_of(remote_put_file(link, o.file_name, o.verify));
    if (o.get_file) return status_of(remote_get_file(link, o.file_name, o.verify));
    if (o.remove_file) return status_of(remote_remove_file(link, o.file_name));
    if (o.list_dir) return status_of(remote_list_dir(link, o.file_name));
    return EXIT_DONE;
}
