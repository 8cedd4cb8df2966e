#pragma once

#include <cstdint>

// Runs the one operation of the run and returns the exit status.
uint8_t select_run();
