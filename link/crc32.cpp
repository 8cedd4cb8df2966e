/*
 * Advances a raw CRC-32 register by one lookup per byte in a table built at compile time, so data
 * may come in pieces.
 */
#include "link/crc32.h"

#include <array>

namespace quillan::detail {

namespace {

constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[i] = r;
    }
    return t;
}
constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count)
{
    // With a count of zero the register comes back unchanged and bytes is not read.
    for (size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ crc32_table[(crc ^ bytes[i]) & 0xFF];
    return crc;
}

}  // namespace quillan::detail
