// The master's requests to the board: version query, starting the
// application or the bootloader, erasing a sector, writing the signature.
#pragma once

#include <cstdint>

struct Link;
struct FrameBuffer;

using DeviceState = uint8_t;
enum : DeviceState { DEV_NO_ANSWER = 0, DEV_BOOTLOADER = 1, DEV_APPLICATION = 2 };

constexpr uint32_t SIGNATURE_ADDR = 0x08010100;
constexpr uint32_t SIG_UPDATE_REQUESTED = 0xFFFFAFF0;
constexpr uint32_t SIG_UPDATE_DONE = 0xFFFFAFFC;
constexpr uint16_t MEM_BLOCK_SIZE = 128;

DeviceState dev_identify(Link& link, uint8_t tries);
uint8_t dev_run_application(Link& link);
DeviceState dev_run_bootloader(Link& link);
uint8_t dev_erase_sector(Link& link, uint32_t address);
uint8_t dev_write_signature(Link& link, uint32_t address, uint32_t value);
// True when a memory read reply carries a whole block; a shorter one is
// reported (the rest of the buffer would be stale bytes, not memory).
bool mem_read_reply_whole(const FrameBuffer& reply);
