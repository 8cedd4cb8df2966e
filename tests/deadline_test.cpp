// Deadlines on the steady clock and the sleeping pause.
#include <gtest/gtest.h>

#include <chrono>

#include "quillan/deadline.h"

using namespace std::chrono_literals;
using quillan::Deadline;

TEST(Deadline, RemainingRoundsUpAndEndsAtZero)
{
    const Deadline d = Deadline::after(5000ms);
    EXPECT_FALSE(d.expired());
    EXPECT_GT(d.remaining(), 4900ms);
    EXPECT_LE(d.remaining(), 5000ms);
    // Less than a millisecond left still counts as one: a wait of that long ends after the deadline.
    const Deadline soon = Deadline::after(300us);
    EXPECT_EQ(soon.remaining(), soon.expired() ? 0ms : 1ms);
    const Deadline now = Deadline::after(0ms);
    EXPECT_TRUE(now.expired());
    EXPECT_EQ(now.remaining(), 0ms);
    // Longer than the old 16-bit slots could hold.
    EXPECT_GT(Deadline::after(100s).remaining(), 99s);
}

TEST(Deadline, NeverNeverExpires)
{
    const Deadline d = Deadline::never();
    EXPECT_TRUE(d.is_never());
    EXPECT_FALSE(d.expired());
    EXPECT_EQ(d.remaining(), std::chrono::milliseconds::max());
}

TEST(Deadline, PauseSleepsAtLeastItsLength)
{
    for (auto length : {0ms, 1ms, 20ms}) {
        const auto start = std::chrono::steady_clock::now();
        quillan::pause(length);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, length);
        EXPECT_LT(took, length + 200ms);
    }
}
