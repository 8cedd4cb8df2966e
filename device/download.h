// The firmware update: signature, bootloader, erase, programming in 128-byte
// blocks with optional read-back, signature, application start.
#pragma once

#include <cstdint>

#include "app/options.h"
#include "device/device.h"
#include "link/frame.h"

constexpr uint32_t APP_SECTORS[2] = {0x08010000, 0x08020000};
constexpr uint32_t APP_START_ADDR = 0x08010200;
// The end of the second erased sector: an image may fill the flash up to here.
constexpr uint32_t APP_END_ADDR = 0x08040000;
constexpr uint32_t APP_IMAGE_MAX = APP_END_ADDR - APP_START_ADDR;

// The block just sent, kept while tx_frame carries its read-back request.
extern FrameBuffer verify_copy;

// Writes the image file into the board's application flash; returns the exit status.
uint8_t firmware_download(DeviceState state, const RunOptions& options);
