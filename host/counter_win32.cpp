#include <windows.h>
#include <timeapi.h>

#include "host/counter.h"

namespace quillan::detail {

namespace {

// Sleeps and the serial read time-outs run on the system's timer tick, about
// 15.6 ms unless a program asks for 1 ms; the process's request ends with it.
const bool fine_timer_tick = [] {
    timeBeginPeriod(1);
    return true;
}();

}  // namespace

uint64_t counter_read()
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart);
}

uint64_t counter_frequency_hz()
{
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
}

void counter_sleep_ms(uint32_t ms)
{
    (void)fine_timer_tick;
    Sleep(ms);
}

void counter_sleep_us(uint32_t us)
{
    (void)fine_timer_tick;
    if (us >= 1000) Sleep(us / 1000);
}

// A sleep ends on the next 1 ms tick after its time.
uint32_t counter_sleep_late_us() { return 2000; }

}  // namespace quillan::detail
