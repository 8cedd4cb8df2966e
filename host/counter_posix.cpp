#include <time.h>

#include "host/counter.h"

namespace quillan::detail {

// 100 ns units: a nanosecond count would be too fast for 5000 ms slots on the
// low 32 bits of the count.
uint64_t counter_read()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 10'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint64_t counter_frequency_hz() { return 10'000'000u; }

void counter_sleep_ms(uint32_t ms)
{
    const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);  // an interruption only ends the sleep early
}

void counter_sleep_us(uint32_t us)
{
    const timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    nanosleep(&t, nullptr);
}

// The default timer slack (50 us) and a wake-up on a busy machine.
uint32_t counter_sleep_late_us() { return 200; }

}  // namespace quillan::detail
