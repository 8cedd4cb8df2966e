// The platform's monotonic high-resolution count, its frequency, and a sleep.
#pragma once

#include <cstdint>

namespace quillan::detail {

uint64_t counter_read();       // never runs backwards
uint64_t counter_frequency_hz();  // counts per second, constant
void counter_sleep_ms(uint32_t ms);  // gives the processor away; may return a little early or late
// Gives the processor away for about us microseconds: an interruption ends
// it early, and it may end up to counter_sleep_late_us() late.
void counter_sleep_us(uint32_t us);
uint32_t counter_sleep_late_us();

}  // namespace quillan::detail
