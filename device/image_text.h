// Firmware images written as text: Intel HEX and Motorola S-record files,
// read strictly and laid out as the raw binary of one flash area would be.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "quillan/image.h"

namespace quillan::detail {

using quillan::ImageFormat;

struct TextImage {
    // The area from its first address up to the last data byte; gaps are 0xFF.
    std::vector<uint8_t> bytes;
    // The first fault: its 1-based line and what is wrong; line 0 for a fault
    // of the whole file (no data records).
    uint32_t fault_line = 0;
    char fault[96] = {};
};

// Reads `text` as `format` text into the area [base, base + size).
// Every record's syntax and checksum is checked, every data byte must fall
// inside the area and none may be given twice, and the file must hold its end
// record with nothing but empty lines behind it, and at least one data byte.
// True when the image is good.
bool text_image_read(std::span<const uint8_t> text, ImageFormat format, uint32_t base, uint32_t size, TextImage& image);
// The same from a file read to its end, or to the first fault: a file that
// never ends is refused at its first line too long.
bool text_image_read(std::FILE* file, ImageFormat format, uint32_t base, uint32_t size, TextImage& image);

}  // namespace quillan::detail
