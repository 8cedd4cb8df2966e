// Placeholder until the read-out lands.
#include "device/readout.h"

#include "app/exit_status.h"

uint8_t memory_readout(DeviceState, const RunOptions&) { return EXIT_FAILED; }
