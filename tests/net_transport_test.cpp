// The remote-port transports through the library's own door, against a real
// ser2net exporting a pty the test holds the other end of.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <thread>
#include <vector>

#include "quillan/remote.h"
#include "quillan/transport.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/ser2net.h"

// A bound for writes that cannot stall here.
inline quillan::Deadline soon() { return quillan::Deadline::after(std::chrono::seconds(30)); }

using namespace std::chrono_literals;
using quillan::Deadline;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads until `n` bytes have come or the limit passes.
Bytes read_n(quillan::Transport& t, size_t n, std::chrono::milliseconds limit)
{
    Bytes got;
    const auto deadline = Deadline::after(limit);
    std::vector<uint8_t> buf(4096);
    while (got.size() < n && !deadline.expired()) {
        const auto r = t.read(buf, deadline);
        if (!r) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    return got;
}

}  // namespace

TEST(NetTransport, BytesBothWaysDrainAndInterruptInEachMode)
{
    SKIP_WITHOUT_SER2NET();
    for (const bool rfc2217 : {true, false}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "raw");
        TempDir dir;
        PtyPair pty;
        Ser2net server(dir, {{pty.slave_path(), rfc2217}});
        auto opened = quillan::open_transport(server.url(0));
        ASSERT_TRUE(opened) << opened.error().message;
        quillan::Transport& t = **opened;
        EXPECT_EQ(t.name(), server.url(0));
        ASSERT_TRUE(t.configure(57600));
        EXPECT_EQ(t.rate(), 57600u);
        if (rfc2217) {
            termios tio{};
            ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
            EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B57600));
        }

        Bytes all(300);
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
        ASSERT_TRUE(t.write(all, soon()));
        EXPECT_EQ(pty.read_for(100ms, 5s), all);
        pty.write(all);
        EXPECT_EQ(read_n(t, all.size(), 5s), all);

        // What came and was not read is dropped; what comes after is read.
        pty.write({1, 2, 3});
        std::this_thread::sleep_for(100ms);
        t.drain();
        pty.write({0xFF, 9});
        EXPECT_EQ(read_n(t, 2, 5s), (Bytes{0xFF, 9}));

        // Nothing comes: the wait ends at its deadline with nothing.
        std::vector<uint8_t> buf(16);
        const auto idle = t.read(buf, Deadline::after(50ms));
        ASSERT_TRUE(idle);
        EXPECT_EQ(*idle, 0u);

        std::thread stopper([&t] {
            std::this_thread::sleep_for(100ms);
            t.interrupt();
        });
        const auto stopped = t.read(buf, Deadline::after(10s));
        stopper.join();
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().code, quillan::Errc::port_lost);
        EXPECT_EQ(stopped.error().message, "Lost the serial port " + server.url(0) + ": the port was stopped");
        EXPECT_FALSE(t.write(Bytes{1}, soon()));
    }
}

TEST(NetTransport, TheAddressFormsThroughThePublicCheck)
{
    EXPECT_TRUE(quillan::is_remote_port("rfc2217://h:1"));
    EXPECT_FALSE(quillan::is_remote_port("/dev/ttyUSB0"));
    EXPECT_TRUE(quillan::check_remote_port("tcp://[::1]:9"));
    const auto bad = quillan::check_remote_port("tcp://h");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, quillan::Errc::invalid_argument);
    const auto opened = quillan::open_transport("tcp://h");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, bad.error().message);
}
