// The firmware update: signature, bootloader, erase, programming in 128-byte
// blocks with optional read-back, signature, application start.
#pragma once

#include <cstdint>

#include "device/device.h"

struct Link;

constexpr uint32_t APP_SECTORS[2] = {0x08010000, 0x08020000};
constexpr uint32_t APP_START_ADDR = 0x08010200;
// The end of the second erased sector: an image may fill the flash up to here.
constexpr uint32_t APP_END_ADDR = 0x08040000;
constexpr uint32_t APP_IMAGE_MAX = APP_END_ADDR - APP_START_ADDR;

struct DownloadResult {
    bool done;          // every step through the application start succeeded
    DeviceState state;  // the board's state while it was programmed
};

// Checked before the first request of a download run, so that a bad image
// leaves the board untouched: an Intel HEX or S-record image with a fault is
// refused with one line naming the file, the line and the fault, an ELF image
// with one naming the file and the fault, and a raw
// image with a byte other than 0xFF beyond APP_END_ADDR with one naming its
// size. A file that cannot be opened passes here; the download reports it.
bool download_image_acceptable(const char* file_name);

// Writes the image file into the board's application flash; `state` is the
// board's state found before.
DownloadResult firmware_download(Link& link, DeviceState state, const char* image_name, bool verify);
