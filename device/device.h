// The board's states as the run's exit statuses use them: 1 bootloader,
// 2 application (quillan::BoardState has the same values), 0 no answer.
#pragma once

#include <cstdint>

using DeviceState = uint8_t;
enum : DeviceState { DEV_NO_ANSWER = 0, DEV_BOOTLOADER = 1, DEV_APPLICATION = 2 };
