// The firmware update: signature, bootloader, erase, programming in 128-byte
// blocks with optional read-back, signature, application start.
#pragma once

#include <cstdint>

#include "device/device.h"

struct Link;

constexpr uint32_t APP_SECTORS[2] = {0x08010000, 0x08020000};
constexpr uint32_t APP_START_ADDR = 0x08010200;

struct DownloadResult {
    bool done;          // every step through the application start succeeded
    DeviceState state;  // the board's state while it was programmed
};

// Writes the image file into the board's application flash; `state` is the
// board's state found before.
DownloadResult firmware_download(Link& link, DeviceState state, const char* image_name, bool verify);
