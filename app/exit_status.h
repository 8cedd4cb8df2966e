#pragma once

#include <cstdint>

// The program's one status for "the operation failed"; 0, 1 and 2 keep their
// meanings (success, rejected command line or board state).
constexpr uint8_t EXIT_FAILED = 3;
