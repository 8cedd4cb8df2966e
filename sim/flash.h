// The simulated board's NOR flash: 1 MiB at 0x08000000 in sectors of
// 16, 64 and 128 KiB. Erase sets a whole sector to 0xFF; programming can only
// clear bits. Outside the flash the memory reads as zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t FLASH_BASE = 0x08000000;
constexpr uint32_t FLASH_SIZE = 0x100000;
constexpr uint32_t FLASH_SIGNATURE_ADDR = 0x08010100;
constexpr uint32_t FLASH_SIGNATURE_SIZE = 4;

struct FlashSector {
    uint32_t start;
    uint32_t size;
};
constexpr std::array<FlashSector, 12> FLASH_SECTORS = {{
    {0x08000000, 0x4000},  {0x08004000, 0x4000},  {0x08008000, 0x4000},  {0x0800C000, 0x4000},
    {0x08010000, 0x10000}, {0x08020000, 0x20000}, {0x08040000, 0x20000}, {0x08060000, 0x20000},
    {0x08080000, 0x20000}, {0x080A0000, 0x20000}, {0x080C0000, 0x20000}, {0x080E0000, 0x20000},
}};

struct Flash {
    std::vector<uint8_t> mem = std::vector<uint8_t>(FLASH_SIZE, 0xFF);
    std::vector<uint32_t> stuck;  // addresses whose byte never changes
};

// True when [addr, addr + count) lies wholly in the flash (count 0: addr inside or at its end).
bool flash_contains(uint32_t addr, uint32_t count);
// The sector that starts exactly at addr, or nullptr.
const FlashSector* flash_sector_at(uint32_t addr);

// Erases the sector that starts at addr; false (nothing changed) for any other address.
bool flash_erase(Flash& f, uint32_t addr);
// new = old AND data over the range; false (nothing changed) when it leaves the flash.
bool flash_program(Flash& f, uint32_t addr, const uint8_t* data, uint32_t count);
// Outside the flash a byte reads 0x00; addresses wrap at 2^32.
uint8_t flash_read_byte(const Flash& f, uint32_t addr);
void flash_read(const Flash& f, uint32_t addr, uint8_t* out, uint32_t count);
// Fixes the byte at addr to value for good; false when addr is outside the flash.
bool flash_stick(Flash& f, uint32_t addr, uint8_t value);

// Which writes a state accepts: the bootloader anywhere in the flash, the
// application only inside the signature word.
bool flash_write_allowed(bool in_application, uint32_t addr, uint32_t count);

enum : int { FLASH_LOAD_ERROR = -1, FLASH_LOAD_NONE = 0, FLASH_LOAD_OK = 1 };
// Loads the image from path: FLASH_LOAD_NONE (all 0xFF) when the file does not
// exist. A shorter file leaves the rest erased; a longer one is refused, as
// writing it back would cut it.
int flash_load(Flash& f, const std::string& path);
bool flash_save(const Flash& f, const std::string& path);
