/*
 * Models NOR flash as a byte vector indexed by address minus FLASH_BASE, plus a list of stuck
 * addresses. Erase and program skip the stuck bytes yet still report success, so a caller finds
 * such a fault only by reading back. Load and save move the raw image between memory and a file;
 * the stuck list is not part of it.
 */
#include "sim/flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

bool is_stuck(const Flash& f, uint32_t addr)
{
    return std::find(f.stuck.begin(), f.stuck.end(), addr) != f.stuck.end();
}

}  // namespace

bool flash_contains(uint32_t addr, uint32_t count)
{
    // This must come before the subtraction, which would wrap for a lower address.
    if (addr < FLASH_BASE) return false;
    const uint64_t offset = addr - FLASH_BASE;
    // The 64-bit sum cannot wrap. At 0x080FFFFF the offset is 0xFFFFF, so count 1 fits exactly and
    // count 2 is refused.
    return offset + count <= FLASH_SIZE && (count > 0 || offset <= FLASH_SIZE);
}

const FlashSector* flash_sector_at(uint32_t addr)
{
    for (const FlashSector& s : FLASH_SECTORS)
        if (s.start == addr) return &s;
    return nullptr;
}

bool flash_erase(Flash& f, uint32_t addr)
{
    const FlashSector* s = flash_sector_at(addr);
    if (!s) return false;
    for (uint32_t a = s->start; a < s->start + s->size; ++a)
        if (!is_stuck(f, a)) f.mem[a - FLASH_BASE] = 0xFF;
    return true;
}

bool flash_program(Flash& f, uint32_t addr, const uint8_t* data, uint32_t count)
{
    if (!flash_contains(addr, count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = addr + i;
        // Programming over old data mixes the two: 0xF0 programmed with 0x3C leaves 0x30.
        if (!is_stuck(f, a)) f.mem[a - FLASH_BASE] &= data[i];
    }
    return true;
}

uint8_t flash_read_byte(const Flash& f, uint32_t addr)
{
    return flash_contains(addr, 1) ? f.mem[addr - FLASH_BASE] : 0x00;
}

void flash_read(const Flash& f, uint32_t addr, uint8_t* out, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) out[i] = flash_read_byte(f, addr + i);  // wraps like the bus
}

bool flash_stick(Flash& f, uint32_t addr, uint8_t value)
{
    if (!flash_contains(addr, 1)) return false;
    // The value is stored directly, so it can also set bits. Sticking the same address again
    // changes its value but adds no second entry.
    f.mem[addr - FLASH_BASE] = value;
    if (!is_stuck(f, addr)) f.stuck.push_back(addr);
    return true;
}

bool flash_write_allowed(bool in_application, uint32_t addr, uint32_t count)
{
    if (!in_application) return flash_contains(addr, count);
    // The window is four bytes: at 0x08010102 a count of 2 is accepted and 3 is refused.
    return addr >= FLASH_SIGNATURE_ADDR &&
           uint64_t{addr} + count <= uint64_t{FLASH_SIGNATURE_ADDR} + FLASH_SIGNATURE_SIZE;
}

int flash_load(Flash& f, const std::string& path)
{
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return errno == ENOENT ? FLASH_LOAD_NONE : FLASH_LOAD_ERROR;
    std::vector<uint8_t> image(FLASH_SIZE, 0xFF);
    const size_t got = std::fread(image.data(), 1, FLASH_SIZE, in);  // a short file leaves the rest erased
    // Only a full read needs the probe for one more byte.
    const bool longer = got == FLASH_SIZE && std::fgetc(in) != EOF;
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed || longer) return FLASH_LOAD_ERROR;
    // The memory is replaced only after every check, so a failed load leaves it as it was.
    f.mem = std::move(image);
    return FLASH_LOAD_OK;
}

bool flash_save(const Flash& f, const std::string& path)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool written = std::fwrite(f.mem.data(), 1, f.mem.size(), out) == f.mem.size();
    // fclose comes first so that it runs even after a short write; it can also report an error in
    // writing out buffered data.
    return std::fclose(out) == 0 && written;
}
