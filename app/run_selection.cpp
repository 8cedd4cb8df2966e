#include "app/run_selection.h"

#include <cstdio>

#include "app/exit_status.h"
#include "app/options.h"
#include "device/device.h"
#include "device/download.h"
#include "device/readout.h"
#include "station/remote_client.h"
#include "station/serve.h"

uint8_t select_run()
{
    const RunOptions& o = run_options;
    if (o.serve) {
        serve_loop();
        return 0;
    }
    if (o.download && !o.role_change && !download_image_acceptable(o.file_name)) return EXIT_FAILED;
    const DeviceState state = dev_identify(10);
    if (state == DEV_NO_ANSWER) {
        std::printf("Could not connect to remote system, Exiting... !\n\r");
        return EXIT_FAILED;
    }
    if (o.role_change) {
        bus_role_change();
        serve_loop();
        return state;
    }
    if (o.readout && !o.download) return memory_readout(state, o);
    if (o.download) return firmware_download(state, o);
    if (o.put_file) return remote_put_file(o.file_name);
    if (o.get_file) return remote_get_file(o.file_name);
    if (o.remove_file) return remote_remove_file(o.file_name);
    if (o.list_dir) return remote_list_dir(o.file_name);
    return 0;
}
