// Firmware images written as text: Intel HEX and Motorola S-record files,
// read strictly and laid out as the raw binary of one flash area would be.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

enum class ImageFormat : uint8_t { raw, intel_hex, srec, elf };

// By the file name's extension, in any letter case: .hex and .ihex are Intel
// HEX; .srec, .s19, .s28, .s37 and .mot are S-records; .elf, .axf and .out are
// ELF; anything else is raw (the download still reads a raw-named file that
// begins with the ELF magic as ELF).
ImageFormat image_format_of(const char* file_name);

struct TextImage {
    // The area from its first address up to the last data byte; gaps are 0xFF.
    std::vector<uint8_t> bytes;
    // The first fault: its 1-based line and what is wrong; line 0 when good.
    uint32_t fault_line = 0;
    char fault[96] = {};
};

// Reads `file` to its end as `format` text into the area [base, base + size).
// Every record's syntax and checksum is checked, every data byte must fall
// inside the area and none may be given twice, and the file must hold its end
// record with nothing but empty lines behind it. True when the image is good.
bool text_image_read(std::FILE* file, ImageFormat format, uint32_t base, uint32_t size, TextImage& image);
