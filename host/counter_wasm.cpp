// The count and sleeps in a web page: a sleep hands the page's thread back
// to the browser (Asyncify) until it is over.
#include <emscripten/emscripten.h>

#include "host/counter.h"

namespace quillan::detail {

// Microseconds: the page's clock has no finer grain.
uint64_t counter_read() { return static_cast<uint64_t>(emscripten_get_now() * 1000.0); }

uint64_t counter_frequency_hz() { return 1'000'000u; }

void counter_sleep_ms(uint32_t ms) { emscripten_sleep(ms); }

void counter_sleep_us(uint32_t us) { emscripten_sleep((us + 999) / 1000); }

// A browser's timers fire a few milliseconds late.
uint32_t counter_sleep_late_us() { return 4000; }

}  // namespace quillan::detail
