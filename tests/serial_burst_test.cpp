// Reads through the port's buffer, the wait for the line, and the
// low-latency setting, over real ptys (and a real serial device when one is
// named).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/serial.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/session_link.h"
#include "tests/fixtures/pty.h"

// A bound for writes that cannot stall here.
inline quillan::Deadline soon() { return quillan::Deadline::after(std::chrono::seconds(30)); }

using namespace quillan::detail;  // the library's internals, which these are written against

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes three_frames()
{
    Bytes all;
    for (uint8_t cmd : {0x02, 0x04, 0x09}) {
        const Bytes data(static_cast<size_t>(cmd) * 20, cmd);
        const Bytes f = make_frame(CLASS_READ, cmd, data, cmd);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// Drops whatever the kernel still holds for the port's reader, as if the
// driver had lost it: what the port delivers afterwards came from its buffer.
void drop_kernel_queue(const PtyPair& pty)
{
    const int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    tcflush(fd, TCIFLUSH);
    close(fd);
}

// The platform's serial record on a path, opened and set to 115200 8N1.
class OpenSerial {
public:
    explicit OpenSerial(const std::string& path)
    {
        std::string opened;
        h_ = serial_open(path.c_str(), opened);
        uint32_t offered = 0;
        if (h_ && serial_configure(h_, 115200, {}, offered) != SERIAL_OK) {
            serial_close(h_);
            h_ = nullptr;
        }
    }
    OpenSerial(const OpenSerial&) = delete;
    OpenSerial& operator=(const OpenSerial&) = delete;
    ~OpenSerial()
    {
        if (h_) serial_close(h_);
    }
    SerialPort* get() const { return h_; }

private:
    SerialPort* h_ = nullptr;
};

class BurstTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(serial_.get());
        link_init(link_, false);
    }
    Link& lk() { return link_; }
    SerialPort* port() { return serial_.get(); }
    // Sends the bytes in one write and waits until they are readable.
    void arrive(const Bytes& bytes)
    {
        pty_.write(bytes);
        ASSERT_EQ(serial_wait(port(), 10000), SERIAL_WAIT_LINE);
        std::this_thread::sleep_for(20ms);  // the whole write is in the slave's queue
    }
    PtyPair pty_;
    OpenSerial serial_{pty_.slave_path()};
    Link link_;  // its receiver alone: the bytes come from the serial record
};

namespace {

// The port's own way of reading: the buffer first, and when it runs out one
// wake-up (here with no wait) that refills it with all that has arrived.
uint8_t take_now(SerialPort* h, uint8_t* buffer, uint32_t count)
{
    while (count > 0) {
        uint32_t got = serial_take(h, buffer, count);
        if (got == 0) {
            if (serial_wait(h, 0) != SERIAL_WAIT_LINE) return SERIAL_NO_DATA;
            got = serial_take(h, buffer, count);
            if (got == 0) return SERIAL_NO_DATA;
        }
        buffer += got;
        count -= got;
    }
    return SERIAL_OK;
}

}  // namespace

TEST_F(BurstTest, SeveralFramesInOneReadAreTakenWholeAndInOrder)
{
    const Bytes sent = three_frames();
    arrive(sent);
    Bytes got(1);
    ASSERT_EQ(take_now(port(), got.data(), 1), SERIAL_OK);
    drop_kernel_queue(pty_);
    uint8_t b = 0;
    while (take_now(port(), &b, 1) == SERIAL_OK) got.push_back(b);
    EXPECT_EQ(got, sent) << "the first read took every byte that had arrived";

    std::vector<uint8_t> cmds;
    for (uint8_t x : got)
        if (link_feed_byte(lk(), x) == FRAME_COMPLETE) cmds.push_back(lk().rx_frame[FRAME_CMD]);
    EXPECT_EQ(cmds, (std::vector<uint8_t>{0x02, 0x04, 0x09}));
}

TEST_F(BurstTest, ReadsOfSeveralBytesSpanTheBufferAndTheDriver)
{
    const Bytes first = {1, 2, 3, 4, 5};
    arrive(first);
    uint8_t b = 0;
    ASSERT_EQ(take_now(port(), &b, 1), SERIAL_OK);
    const Bytes second = {6, 7, 8};
    arrive(second);
    Bytes got(7);
    ASSERT_EQ(take_now(port(), got.data(), 7), SERIAL_OK);
    EXPECT_EQ(got, (Bytes{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(take_now(port(), &b, 1), SERIAL_NO_DATA);
}

TEST_F(BurstTest, FlushDiscardsBufferedBytesAndTheNextFrameIsWhole)
{
    arrive(three_frames());
    uint8_t b = 0;
    ASSERT_EQ(take_now(port(), &b, 1), SERIAL_OK);
    ASSERT_EQ(link_feed_byte(lk(), b), FRAME_PENDING);
    drop_kernel_queue(pty_);
    lk().receiver.rx_state = RX_WAIT_START;
    serial_drain(port());
    EXPECT_EQ(take_now(port(), &b, 1), SERIAL_NO_DATA) << "buffered bytes survived the flush";
    EXPECT_EQ(serial_wait(port(), 0), SERIAL_WAIT_TIME);

    // Bytes the driver holds and nothing has read yet go too, in the one pass.
    pty_.write(three_frames());
    std::this_thread::sleep_for(20ms);
    serial_drain(port());
    EXPECT_EQ(serial_wait(port(), 0), SERIAL_WAIT_TIME) << "the driver's bytes survived the flush";

    arrive(make_frame(CLASS_WRITE, 0x02, {0xAA}));
    FrameResult r = FRAME_PENDING;
    while (r == FRAME_PENDING && take_now(port(), &b, 1) == SERIAL_OK) r = link_feed_byte(lk(), b);
    EXPECT_EQ(r, FRAME_COMPLETE);
    EXPECT_EQ(lk().rx_frame[FRAME_CLASS], CLASS_WRITE);
}

TEST_F(BurstTest, WaitEndsOnAByteOrItsTimeAndSeesBufferedBytes)
{
    EXPECT_EQ(serial_wait(port(), 30), SERIAL_WAIT_TIME);

    std::thread peer([this] {
        std::this_thread::sleep_for(100ms);
        pty_.write({0x3F});
    });
    EXPECT_EQ(serial_wait(port(), 10000), SERIAL_WAIT_LINE);
    peer.join();
    uint8_t b = 0;
    ASSERT_EQ(take_now(port(), &b, 1), SERIAL_OK);

    // One byte read of a burst: the rest is in the port's buffer, not in the
    // driver, and the wait must not sleep on it.
    arrive({1, 2});
    ASSERT_EQ(take_now(port(), &b, 1), SERIAL_OK);
    drop_kernel_queue(pty_);
    EXPECT_EQ(serial_wait(port(), 10000), SERIAL_WAIT_LINE);
    ASSERT_EQ(take_now(port(), &b, 1), SERIAL_OK);
    EXPECT_EQ(b, 2);
}

// The hot path reads the driver once per wake-up: taking bytes never reads
// it, and the wait that ends on a byte brings everything that has come.
TEST_F(BurstTest, TakeServesTheBufferAloneAndTheWaitFillsIt)
{
    const Bytes sent = three_frames();
    pty_.write(sent);
    std::this_thread::sleep_for(50ms);
    uint8_t b = 0;
    EXPECT_EQ(serial_take(port(), &b, 1), 0u) << "bytes taken from the driver outside a wait";
    ASSERT_EQ(serial_wait(port(), 10000), SERIAL_WAIT_LINE);
    drop_kernel_queue(pty_);
    Bytes got(sent.size() + 1);
    EXPECT_EQ(serial_take(port(), got.data(), static_cast<uint32_t>(got.size())), sent.size());
    got.pop_back();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(serial_take(port(), &b, 1), 0u);
    EXPECT_EQ(serial_wait(port(), 30), SERIAL_WAIT_TIME);
}

// A line whose other end has gone is always "ready" yet has nothing to read:
// the wait must not report a byte, or every loop on it would spin.
TEST(SerialWait, AHungUpLineIsNoByte)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    OpenSerial port(ptsname(master));
    ASSERT_TRUE(port.get());
    close(master);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(serial_wait(port.get(), 50), SERIAL_WAIT_TIME);
    EXPECT_TRUE(serial_lost(port.get())) << "the wait saw the hang-up";
    uint8_t b = 0;
    EXPECT_EQ(take_now(port.get(), &b, 1), SERIAL_NO_DATA);
}

int serial_flags(int fd)
{
    serial_struct ss{};
    return ioctl(fd, TIOCGSERIAL, &ss) == 0 ? ss.flags : -1;
}

TEST(LowLatency, APtyHasNoSuchSettingAndWorksAllTheSame)
{
    PtyPair pty;
    const int probe = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(serial_flags(probe), -1) << "a pty answers serial-driver requests";
    close(probe);
    auto session = open_master_session(pty);
    ASSERT_TRUE(session);
    const Bytes f = make_frame(CLASS_READ, 0x02, {});
    ASSERT_TRUE(session->transport().write(f, soon()));
    EXPECT_EQ(pty.read_for(100ms, 2s), f);
}

// Needs a serial device whose driver keeps the flag (QUILLAN_TEST_SERIAL_DEVICE,
// e.g. /dev/ttyUSB0); nothing is written to it and its line settings are put back.
TEST(LowLatency, SetWhileOpenAndPutBackAtClose)
{
    const char* device = std::getenv("QUILLAN_TEST_SERIAL_DEVICE");
    if (!device || !*device) GTEST_SKIP() << "no QUILLAN_TEST_SERIAL_DEVICE";
    const int probe = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0) << device;
    const int before = serial_flags(probe);
    ASSERT_NE(before, -1) << device << " has no serial driver settings";
    {
        auto port = quillan::Port::open(device);
        ASSERT_TRUE(port);
        EXPECT_NE(serial_flags(probe) & ASYNC_LOW_LATENCY, 0);
    }
    EXPECT_EQ(serial_flags(probe), before);
    close(probe);
}

}  // namespace
