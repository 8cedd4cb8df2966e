#include "host/timer.h"

#include "host/counter.h"

namespace {

// One clock for the whole process: the slots measure time, they carry no data.
TimerCalibration calibration{};
TimerSlot timer_slots[TIMER_SLOTS] = {};
uint32_t& counter_frequency = calibration.counter_frequency;
uint32_t& ticks_per_ms = calibration.ticks_per_ms;
uint32_t& read_overhead = calibration.read_overhead;

CountSource count_source = counter_read;
uint64_t count_frequency = 0;  // 0: ask the platform

}  // namespace

void timer_use_count_source(CountSource now, uint64_t frequency)
{
    count_source = now ? now : counter_read;
    count_frequency = now ? frequency : 0;
}

TimerCalibration& timer_calibration() { return calibration; }

const TimerSlot& timer_slot(uint8_t slot) { return timer_slots[slot]; }

uint32_t counter_now() { return static_cast<uint32_t>(count_source()); }

void timer_calibrate()
{
    uint64_t f = count_frequency ? count_frequency : counter_frequency_hz();
    counter_frequency = static_cast<uint32_t>(f);
    ticks_per_ms = static_cast<uint32_t>(f / 1000u);
    uint32_t sum = 0;
    for (int i = 0; i < 10; ++i) {
        uint32_t a = counter_now();
        uint32_t b = counter_now();
        sum += (b >= a) ? b - a : b - a - 1u;
    }
    read_overhead = sum / 10u;
}

void timer_init()
{
    for (auto& s : timer_slots) {
        s.period_ms = 0;
        s.deadline_tick = 0;
    }
    timer_calibrate();
}

void timer_start(uint8_t slot, uint16_t period_ms)
{
    if (slot >= TIMER_SLOTS) return;
    uint32_t now = counter_now();
    timer_slots[slot].start_tick = now;
    timer_slots[slot].period_ms = period_ms;
    timer_slots[slot].deadline_tick = now + static_cast<uint32_t>(period_ms) * ticks_per_ms;
}

uint32_t ms_until_deadline(uint32_t now, uint32_t deadline)
{
    const uint32_t h = read_overhead;
    const uint32_t sum = now + h;
    const bool passed_wrap = sum < now;  // now + h went past 2^32
    uint32_t d;
    if (sum <= deadline) {
        d = deadline - now - h;
    } else if (!passed_wrap) {
        // The deadline lies beyond a wrap of the 32-bit count.
        d = deadline + (0xFFFFFFFFu - now) - h;
    } else {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(d) * 1000u / counter_frequency);
}

uint32_t timer_remaining(uint8_t slot)
{
    uint32_t now = counter_now();
    if (slot >= TIMER_SLOTS) return 0;
    uint32_t r = ms_until_deadline(now, timer_slots[slot].deadline_tick);
    if (timer_slots[slot].period_ms == 0) return 0;
    // A passed deadline shows as far more than the period. Exactly the period
    // is the count of the start itself (a fast count read twice in one tick):
    // the whole period is still to run, not expired.
    return r <= timer_slots[slot].period_ms ? r : 0;
}

uint8_t timer_expired(uint8_t slot)
{
    uint32_t r = timer_remaining(slot);
    if (slot >= TIMER_SLOTS) return 0;
    if (r != 0) return 0;
    timer_slots[slot].period_ms = 0;
    return 1;
}

void timer_stop(uint8_t slot)
{
    if (slot >= TIMER_SLOTS) return;
    timer_slots[slot] = TimerSlot{0, 0, 0};
}

void delay_ms(uint16_t ms)
{
    timer_start(TIMER_DELAY, ms);
    // Sleeps for what is left, so the pause ends when the slot says so; the
    // slot reads as expired once less than a millisecond is left.
    while (!timer_expired(TIMER_DELAY)) counter_sleep_ms(timer_remaining(TIMER_DELAY));
}
