// The master's requests to the board: version query, starting the
// application or the bootloader, erasing a sector, writing the signature.
#pragma once

#include <cstdint>

using DeviceState = uint8_t;
enum : DeviceState { DEV_NO_ANSWER = 0, DEV_BOOTLOADER = 1, DEV_APPLICATION = 2 };

// "QX_TOOL170418A" with its terminating zero.
constexpr uint8_t TOOL_ID[15] = {'Q', 'X', '_', 'T', 'O', 'O', 'L', '1', '7', '0', '4', '1', '8', 'A', 0};

constexpr uint32_t SIGNATURE_ADDR = 0x08010100;
constexpr uint32_t SIG_UPDATE_REQUESTED = 0xFFFFAFF0;
constexpr uint32_t SIG_UPDATE_DONE = 0xFFFFAFFC;
constexpr uint16_t MEM_BLOCK_SIZE = 128;

extern char version_text[16];

DeviceState dev_identify(uint8_t tries);
uint8_t dev_run_application();
DeviceState dev_run_bootloader();
uint8_t dev_erase_sector(uint32_t address);
uint8_t dev_write_signature(uint32_t address, uint32_t value);
