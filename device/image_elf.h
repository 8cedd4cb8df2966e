// Firmware images as ELF executables: 32-bit little-endian files as a firmware
// build links them, laid out as the raw binary of one flash area would be.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillan::detail {

struct ElfImage {
    // The area from its first address up to the last byte loaded; gaps are 0xFF.
    std::vector<uint8_t> bytes;
    // Empty when the file is good; otherwise one line saying what is wrong.
    std::string fault;
};

// True when `head` begins with the four bytes every ELF file begins with.
bool elf_magic(std::span<const uint8_t> head);

// Reads a whole ELF file into the area [base, base + size). Every PT_LOAD
// segment with file bytes is loaded at its physical address, so initialised
// data linked to run from RAM lands where it is kept in flash. When the file
// has section headers, only the bytes of the allocated sections inside those
// segments are loaded: a linker maps the file's own headers into the first
// segment when the flash origin leaves room below it, and they are no firmware.
// Refused: another class, byte order, version or file type than a 32-bit
// little-endian executable; a header or table that does not fit the file or
// its own sizes; data outside the area or loaded twice; nothing to load.
ElfImage elf_image_read(std::span<const uint8_t> file, uint32_t base, uint32_t size);

}  // namespace quillan::detail
