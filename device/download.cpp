// Placeholder until the download lands.
#include "device/download.h"

#include "app/exit_status.h"

uint8_t firmware_download(DeviceState, const RunOptions&) { return EXIT_FAILED; }
