// The platform's monotonic high-resolution count and its frequency.
#pragma once

#include <cstdint>

uint64_t counter_read();       // never runs backwards
uint64_t counter_frequency_hz();  // counts per second, constant
