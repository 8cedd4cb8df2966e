// Placeholder until the device commands land.
#include "device/device.h"

char version_text[16];

DeviceState dev_identify(uint8_t) { return DEV_NO_ANSWER; }
uint8_t dev_run_application() { return 0; }
DeviceState dev_run_bootloader() { return DEV_NO_ANSWER; }
uint8_t dev_erase_sector(uint32_t) { return 0; }
uint8_t dev_write_signature(uint32_t, uint32_t) { return 0; }
