#include "host/timer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

uint64_t fake_count = 0;
uint64_t read_fake() { return fake_count; }

// Timers on a count that only moves when the test says so.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { use(10'000'000); }
    void TearDown() override { timer_use_count_source(nullptr, 0); }
    void use(uint64_t frequency, uint64_t start = 0)
    {
        fake_count = start;
        timer_use_count_source(read_fake, frequency);
        timer_init();
    }
};

}  // namespace

TEST_F(TimerTest, CalibrationAt10MHz)
{
    EXPECT_EQ(timer_calibration().counter_frequency, 10'000'000u);
    EXPECT_EQ(timer_calibration().ticks_per_ms, 10'000u);
    EXPECT_EQ(timer_calibration().read_overhead, 0u);
    fake_count = 1000;
    timer_start(0, 1500);
    EXPECT_EQ(timer_slot(0).deadline_tick - timer_slot(0).start_tick, 15'000'000u);
}

TEST_F(TimerTest, CountsDownAndExpiresOnce)
{
    timer_start(2, 100);
    // At the very count of the start the whole period is left: a check made
    // within one tick of the start must not read as a time-out.
    EXPECT_EQ(timer_remaining(2), 100u);
    EXPECT_EQ(timer_expired(2), 0);
    fake_count += 1;
    EXPECT_EQ(timer_remaining(2), 99u);
    fake_count += 50 * 10'000;
    EXPECT_EQ(timer_remaining(2), 49u);
    EXPECT_EQ(timer_expired(2), 0);
    fake_count += 50 * 10'000 - 10'001;  // just over 1 ms left
    EXPECT_EQ(timer_remaining(2), 1u);
    fake_count += 2;  // under 1 ms left rounds down to 0: due
    EXPECT_EQ(timer_remaining(2), 0u);
    EXPECT_EQ(timer_expired(2), 1);
    // Expired stays expired, even far later.
    fake_count += 10'000;
    EXPECT_EQ(timer_expired(2), 1);
    EXPECT_EQ(timer_remaining(2), 0u);
    EXPECT_EQ(timer_slot(2).period_ms, 0);
}

TEST_F(TimerTest, PolledAfterTheDeadlineReadsExpired)
{
    for (uint32_t late_ms : {1u, 1000u, 400'000u}) {
        timer_start(0, 5000);
        fake_count += 1;
        ASSERT_EQ(timer_expired(0), 0);
        fake_count += (5000 + late_ms) * 10'000ull;
        EXPECT_EQ(timer_expired(0), 1) << late_ms;
    }
}

TEST_F(TimerTest, DeadlineBeyondTheWrapCountsDownOneCountShort)
{
    use(10'000'000, 0xFFFFFFFFull - 5'000);
    timer_start(3, 10);  // deadline wraps past 2^32
    EXPECT_LT(timer_slot(3).deadline_tick, timer_slot(3).start_tick);
    fake_count += 1;
    EXPECT_EQ(timer_remaining(3), 9u);
    fake_count += 6'000;  // now past the wrap as well
    EXPECT_EQ(timer_remaining(3), 9u);
    fake_count += 4 * 10'000;
    EXPECT_EQ(timer_remaining(3), 5u);
    fake_count += 6 * 10'000;
    EXPECT_EQ(timer_expired(3), 1);
}

TEST_F(TimerTest, WrapArithmeticOfMsUntilDeadline)
{
    struct Case {
        uint32_t overhead, now, deadline, ms;
    };
    const Case cases[] = {
        {0, 0, 10'000, 1},
        {0, 0xFFFFFFFFu - 9'999, 5'000, 1},  // deadline beyond the wrap: one count short
        {0, 10'001, 10'000, 429'496},        // just passed: huge, so read as expired
        {100, 0xFFFFFFFFu - 50, 10, 0},      // now + overhead passed 2^32 and the deadline
        {100, 0xFFFFFFFFu - 50, 1'000'000, 99},
    };
    for (const Case& c : cases) {
        timer_calibration().read_overhead = c.overhead;
        EXPECT_EQ(ms_until_deadline(c.now, c.deadline), c.ms) << c.now << " " << c.deadline;
    }
}

TEST_F(TimerTest, StoppedNeverStartedZeroPeriodAndBadSlots)
{
    EXPECT_EQ(timer_remaining(5), 0u);
    EXPECT_EQ(timer_expired(5), 1);
    timer_start(1, 50);
    fake_count += 1;
    EXPECT_EQ(timer_expired(1), 0);
    timer_stop(1);
    EXPECT_EQ(timer_remaining(1), 0u);
    EXPECT_EQ(timer_expired(1), 1);
    timer_start(4, 0);
    EXPECT_EQ(timer_expired(4), 1);
    for (uint8_t slot : {uint8_t{8}, uint8_t{200}}) {
        timer_start(slot, 10);
        timer_stop(slot);
        EXPECT_EQ(timer_remaining(slot), 0u);
        EXPECT_EQ(timer_expired(slot), 0);  // never expires
    }
}

TEST_F(TimerTest, RestartingARunningSlotTakesTheNewPeriod)
{
    timer_start(2, 10);
    fake_count += 5 * 10'000;
    timer_start(2, 100);
    fake_count += 1;
    EXPECT_EQ(timer_remaining(2), 99u);
}

TEST(TimerPlatform, DelayWaitsAtLeastItsTime)
{
    timer_init();
    EXPECT_GE(timer_calibration().ticks_per_ms, 1u);
    const auto start = std::chrono::steady_clock::now();
    delay_ms(0);
    delay_ms(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
}
