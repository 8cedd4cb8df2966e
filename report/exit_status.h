// The exit statuses of a run: 0 success, 1 command line rejected, a board
// state (1 bootloader, 2 application) where the outcome depends on it, and
// one status for "the operation failed".
#pragma once

#include <cstdint>

constexpr uint8_t EXIT_DONE = 0;
constexpr uint8_t EXIT_USAGE = 1;
constexpr uint8_t EXIT_FAILED = 3;
