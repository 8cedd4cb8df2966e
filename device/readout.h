#pragma once

#include <cstdint>

#include "app/options.h"
#include "device/device.h"

// Reads board memory into the file; returns the exit status.
uint8_t memory_readout(DeviceState state, const RunOptions& options);
