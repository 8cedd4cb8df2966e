// Eight one-shot millisecond timer slots on the low 32 bits of the count,
// and a sleeping pause on a slot of its own.
#pragma once

#include <cstdint>

constexpr uint8_t TIMER_SLOTS = 8;

// The slots in use and who uses them; each has one user.
enum : uint8_t {
    TIMER_ATTEMPT = 0,     // a transaction attempt's time-out
    TIMER_DRAIN = 1,       // the quiet a retried transaction waits for
    TIMER_REPLY_WAIT = 2,  // the same time-out, stopped when the reply came
    TIMER_DELAY = 6,       // delay_ms
};

struct TimerSlot {
    uint16_t period_ms;
    uint32_t start_tick;
    uint32_t deadline_tick;
};

void timer_init();
void timer_start(uint8_t slot, uint16_t period_ms);
uint32_t timer_remaining(uint8_t slot);
uint8_t timer_expired(uint8_t slot);
void timer_stop(uint8_t slot);
void delay_ms(uint16_t ms);

// Internal steps, visible for tests.
void timer_calibrate();
uint32_t counter_now();
uint32_t ms_until_deadline(uint32_t now, uint32_t deadline);

// What calibration found: counts per second and per millisecond, and the
// counts one read of the count takes.
struct TimerCalibration {
    uint32_t counter_frequency;
    uint32_t ticks_per_ms;
    uint32_t read_overhead;
};
TimerCalibration& timer_calibration();
const TimerSlot& timer_slot(uint8_t slot);  // slot < TIMER_SLOTS

// Tests drive the arithmetic with a count of their own; nullptr restores the platform count.
using CountSource = uint64_t (*)();
void timer_use_count_source(CountSource now, uint64_t frequency);
