// The console handed over in batches: at once on a line feed, else when its
// interval has passed, and from within a wait on the port when it is due.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/console_batch.h"
#include "app/hand_over_transport.h"
#include "quillan/transport.h"
#include "tests/fixtures/pty.h"

namespace {

using namespace std::chrono_literals;

// What a stream's file holds.
std::string written(std::FILE* f)
{
    std::fflush(f);
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fseek(f, 0, SEEK_END);
    return text;
}

struct TempStream {
    std::FILE* f = std::tmpfile();
    ~TempStream() { std::fclose(f); }
};

TEST(ConsoleBatch, HoldsProgressUntilALineFeedOrItsTime)
{
    TempStream out;
    ConsoleBatch batch(out.f, 1h);
    batch.add("Bytes sent: 00000128\r");  // the first goes at once
    batch.add("Bytes sent: 00000256\r");
    batch.add("Verifying..\r");
    EXPECT_EQ(written(out.f), "Bytes sent: 00000128\r");
    ASSERT_TRUE(batch.due().has_value());
    EXPECT_GT(*batch.due(), ConsoleBatch::Clock::now() + 30min);
    batch.add("\n\rDownload to uC completed !\n\r");  // the line feed takes all that is held, in order
    EXPECT_EQ(written(out.f), "Bytes sent: 00000128\rBytes sent: 00000256\rVerifying..\r\n\rDownload to uC completed !\n\r");
    EXPECT_FALSE(batch.due().has_value());
    batch.add("Bytes sent: 00000384\r");
    batch.hand_over();
    EXPECT_EQ(written(out.f).substr(written(out.f).size() - 21), "Bytes sent: 00000384\r");

    TempStream each;
    ConsoleBatch unbatched(each.f, 0ms);  // an interval of 0: every text as it comes
    unbatched.add("a\r");
    unbatched.add("b\r");
    EXPECT_EQ(written(each.f), "a\rb\r");
}

// A wait on a silent port ends when the held text is due, hands it over,
// and the caller waits again for what is left of its own deadline.
TEST(ConsoleBatch, AWaitOnThePortHandsHeldTextOver)
{
    PtyPair pty;
    auto opened = quillan::open_transport(pty.slave_path());
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE((*opened)->configure(115200));
    TempStream out;
    ConsoleBatch batch(out.f, 50ms);
    batch.add("first\r");
    batch.add("Bytes sent: 00000128\r");
    auto port = hand_over_in_waits(std::move(opened).value(), batch);
    uint8_t into[16];
    const auto before = ConsoleBatch::Clock::now();
    const auto got = port->read(into, quillan::Deadline::after(20s));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    EXPECT_LT(ConsoleBatch::Clock::now() - before, 10s);
    EXPECT_EQ(written(out.f), "first\rBytes sent: 00000128\r");
    // Nothing held: the wait is the caller's own, and bytes that come end it.
    pty.write({0x55});
    const auto next = port->read(into, quillan::Deadline::after(20s));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 1u);
}

}  // namespace
