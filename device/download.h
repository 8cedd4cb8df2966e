// The firmware update: signature, bootloader, erase, programming in 128-byte
// blocks with optional read-back, signature, application start.
#pragma once

#include <cstdint>
#include <vector>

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

// The image of an update, read whole before the first request of the run,
// so that what was checked is what is sent.
struct FirmwareImage {
    bool opened = false;         // false: the download reports the file it could not open
    std::vector<uint8_t> bytes;  // laid down from APP_START_ADDR on
};

// Reads the image file before the first request, so that a bad image leaves
// the board untouched: an Intel HEX or S-record image with a fault is refused
// with one line naming the file, the line and the fault, an ELF image with one
// naming the file and the fault, and a raw image with a byte other than 0xFF
// beyond APP_END_ADDR with one naming its size. A file
// that cannot be opened passes here; the download reports it.
bool download_image_load(const char* file_name, FirmwareImage& image);

// Writes the image into the board's application flash; `state` is the
// board's state found before.
DownloadResult firmware_download(Link& link, DeviceState state, const char* image_name, const FirmwareImage& image,
                                 bool verify);
