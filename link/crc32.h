// CRC-32 as most tools compute it (reflected polynomial 0x04C11DB7, start and
// final XOR 0xFFFFFFFF): the end-to-end check of a moved file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillan::detail {

constexpr uint32_t CRC32_START = 0xFFFFFFFF;

// Runs the register over bytes; the check value is crc32_final of the result.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count);
constexpr uint32_t crc32_final(uint32_t crc) { return crc ^ 0xFFFFFFFF; }

}  // namespace quillan::detail
