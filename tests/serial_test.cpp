/*
 * Tests the serial layer at two levels. The helpers that map device names, list and judge rates
 * and classify errno values are checked against fixed values, with no device involved. The port
 * itself runs over a pseudo-terminal: the test plays the far end through the master, and the port
 * opens the slave path. The shared fixture opens the port without configuring it, so a test has to
 * call configure before it reads or writes. Where the terminal's own state matters, a second plain
 * descriptor on the same slave path reads or changes its termios. Cases that end the process run
 * in a child.
 */
#include "host/serial.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/pty.h"

// A bound for writes that cannot stall here.
inline quillan::Deadline soon() { return quillan::Deadline::after(std::chrono::seconds(30)); }

using namespace quillan::detail;  // the library's internals, which these are written against

using namespace std::chrono_literals;

TEST(SerialPaths, Win32PrefixRule)
{
    struct Case {
        const char* name;
        const char* path;
    };
    // Each doubled backslash in these literals is one character, so the COM10 row expects
    // \\.\COM10. Four-character COM2 stays bare and five-character COM10 gets the prefix. The
    // sixteen-letter name keeps ten letters after the four-character prefix, fourteen in all.
    const Case cases[] = {
        {"COM2", "COM2"},
        {"COM10", "\\\\.\\COM10"},
        {"COM12", "\\\\.\\COM12"},
        {"ABCDEFGHIJKLMNOP", "\\\\.\\ABCDEFGHIJ"},  // cut after 10 characters
        {"\\\\.\\COM33", "\\\\.\\COM33"},           // a leading backslash is never changed
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(win32_device_path(c.name), c.path) << c.name;
}

TEST(SerialPaths, PosixNames)
{
    struct Case {
        const char* name;
        const char* path;
    };
    // COM numbers count from one and ttyS numbers from zero, so COM256 becomes ttyS255, the last
    // one mapped. COM0, COM257 and a number with trailing text fall outside that rule and just get
    // /dev/ in front, like any bare name; a full path stays as it is.
    const Case cases[] = {
        {"/dev/pts/3", "/dev/pts/3"}, {"COM1", "/dev/ttyS0"},     {"COM2", "/dev/ttyS1"},
        {"COM256", "/dev/ttyS255"},   {"COM257", "/dev/COM257"},  {"COM0", "/dev/COM0"},
        {"COM1x", "/dev/COM1x"},      {"ttyUSB0", "/dev/ttyUSB0"}, {"ttyACM1", "/dev/ttyACM1"},
    };
    for (const Case& c : cases) EXPECT_EQ(posix_device_path(c.name), c.path) << c.name;
}

TEST(SerialRates, StandardRatesInTheOrderTheyAreListed)
{
    const std::vector<uint32_t> rates = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 128000, 256000, 230400, 460800, 921600};
    const auto table = quillan::standard_rates();
    // Comparing as vectors checks the order as well as the contents. The list is not sorted, since
    // 230400 follows 256000, so it cannot be searched as if it were.
    EXPECT_EQ(std::vector<uint32_t>(table.begin(), table.end()), rates);
}

// What a driver reports back after being asked for a rate: the rate itself,
// one its divisor comes near, or the one it kept because it cannot make it.
TEST(SerialRates, OfferedRateWithinADivisorsDeviation)
{
    struct Case {
        uint32_t asked, offered;
        bool ok;
    };
    // The tolerance is 3 % of the rate asked for, edges included. For 115200 that is 3456 baud:
    // 117647 is 2447 away and passes, 119000 is 3800 away and fails. The row with the largest
    // 32-bit value guards against arithmetic that wraps round and makes a huge rate look close.
    const Case cases[] = {
        {115200, 115200, true},  {1200, 1200, true},
        {921600, 923077, true},   // 3 MHz / 3.25
        {115200, 117647, true},   // 16 MHz / 136: +2.1 %
        {57600, 55556, false},    // -3.5 %
        {100000, 103000, true},   {100000, 97000, true},    // the edges of 3 %
        {100000, 103001, false},  {100000, 96999, false},
        {115200, 119000, false},  // +3.3 %
        {921600, 9600, false},    // a 16550 keeps its old rate above its base rate
        {256000, 9600, false},    {128000, 115200, false},
        {9600, 0, false},         // hung up (B0)
        {921600, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serial_rate_offered_ok(c.asked, c.offered), c.ok) << c.asked << " -> " << c.offered;
}

TEST(SerialLost, ErrorsThatMeanTheDeviceIsGone)
{
    for (int err : {EIO, ENXIO, ENODEV}) EXPECT_TRUE(serial_errno_means_lost(err)) << std::strerror(err);
    // Zero is no error, and EAGAIN or EINTR can pass on a retry, so treating these as a loss would
    // give up a port that still works.
    for (int err : {0, EAGAIN, EINTR, EBUSY, EINVAL, EBADF}) EXPECT_FALSE(serial_errno_means_lost(err)) << std::strerror(err);
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto port = quillan::Port::open(pty_.slave_path());
        ASSERT_TRUE(port);
        port_ = std::move(port).value();
        EXPECT_EQ(port_.path(), pty_.slave_path());
    }
    // Declared before the port so that it is destroyed after it: the port closes while its pty
    // still exists.
    PtyPair pty_;
    quillan::Port port_;
};

TEST_F(SerialPortTest, SettingsTextAndChecks)
{
    using quillan::LineSettings;
    using quillan::Parity;
    using quillan::StopBits;
    EXPECT_FALSE(port_.configured());
    struct Bad {
        uint32_t rate;
        LineSettings settings;
    };
    // Each row has a single fault, so a refusal can only come from that one check: a zero rate,
    // data bits just below 5 and just above 8, then parity and stop bit values that only a cast
    // can produce.
    for (Bad b : {Bad{0, {}}, Bad{115200, {4, Parity::none, StopBits::one}}, Bad{115200, {9, Parity::none, StopBits::one}},
                  Bad{115200, {8, static_cast<Parity>(3), StopBits::one}},
                  Bad{115200, {8, Parity::none, static_cast<StopBits>(2)}}}) {
        const auto r = port_.configure(b.rate, b.settings);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, quillan::Errc::invalid_argument);
        EXPECT_FALSE(port_.configured());  // nothing applied
    }
    ASSERT_TRUE(port_.configure(115200));
    EXPECT_EQ(port_.settings_text(), "115200 8N1");
    ASSERT_TRUE(port_.configure(921600, {5, Parity::even, StopBits::two}));
    EXPECT_EQ(port_.settings_text(), "921600 5E2");
    ASSERT_TRUE(port_.configure(128000, {7, Parity::odd, StopBits::one}));  // a rate outside the classic set
    EXPECT_EQ(port_.settings_text(), "128000 7O1");
    // Unlike the rows above, this refusal comes after a successful configure, so it shows that a
    // bad request leaves the settings in force alone.
    EXPECT_FALSE(port_.configure(115200, {8, static_cast<Parity>(5), StopBits::one}));
    EXPECT_EQ(port_.settings_text(), "128000 7O1");  // earlier settings kept
    EXPECT_EQ(port_.rate(), 128000u);
}

TEST_F(SerialPortTest, SameSettingsAgainTouchNothingOtherSettingsApply)
{
    ASSERT_TRUE(port_.configure(115200));
    // Someone else turns echo on behind the module's back.
    int fd = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    // Terminal settings belong to the device, not to a descriptor, so echo set here also holds for
    // the port. It serves as a marker: it survives if configure leaves the device alone and
    // vanishes if the raw settings are written again.
    t.c_lflag |= ECHO;
    tcsetattr(fd, TCSANOW, &t);
    EXPECT_TRUE(port_.configure(115200));
    tcgetattr(fd, &t);
    EXPECT_TRUE(t.c_lflag & ECHO) << "same settings must not reapply";
    EXPECT_TRUE(port_.configure(9600));
    tcgetattr(fd, &t);
    EXPECT_FALSE(t.c_lflag & ECHO) << "new settings apply raw settings";
    EXPECT_EQ(cfgetospeed(&t), B9600);
    close(fd);
}

TEST_F(SerialPortTest, RawBytesBothWaysAndReadsEndAtTheirDeadline)
{
    ASSERT_TRUE(port_.configure(115200));
    std::vector<uint8_t> got(64);
    const auto start = std::chrono::steady_clock::now();
    // Running out of time is a success with a count of zero, not an error; callers must look at
    // the count to tell silence from data.
    const auto none = port_.read(got, quillan::Deadline::after(30ms));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    // The lower bound shows that the read really waited; the upper one is loose so that a busy
    // machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // Control characters pass untouched: no echo, no CR/LF translation, no XON/XOFF, no signals.
    const std::vector<uint8_t> sample = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x1A, 0x7F, 0x00, 0xFF, 0x3F};
    pty_.write(sample);
    // Gives all ten bytes time to arrive, because a read returns what is there and does not wait
    // to fill its 64-byte buffer.
    std::this_thread::sleep_for(50ms);
    const auto n = port_.read(got, quillan::Deadline::after(1s));
    ASSERT_TRUE(n);
    got.resize(*n);
    EXPECT_EQ(got, sample) << "one read takes everything that has come";
    EXPECT_TRUE(port_.write(sample, soon()));
    // An empty write succeeds and adds nothing to the line, so the far end below still receives
    // exactly the sample.
    EXPECT_TRUE(port_.write({}, soon()));
    EXPECT_EQ(pty_.read_for(100ms, 1s), sample);
}

// An idle line reads as no data; once the other end is gone a read and a
// write each fail with port_lost and the console's line.
TEST_F(SerialPortTest, VanishedOtherEndIsPortLostIdleLineIsNot)
{
    ASSERT_TRUE(port_.configure(115200));
    std::array<uint8_t, 16> buf{};
    const auto idle = port_.read(buf, quillan::Deadline::after(0ms));
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, 0u);

    pty_.close_master();
    auto gone = port_.read(buf, quillan::Deadline::after(1s));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, quillan::Errc::port_lost);
    // The read sees EIO or a hang-up, depending on when the kernel marks the pty.
    const std::string head = "Lost the serial port " + pty_.slave_path() + ": ";
    EXPECT_TRUE(gone.error().message == head + "the device hung up" || gone.error().message == head + std::strerror(EIO))
        << gone.error().message;
    const uint8_t b = 0;
    const auto wrote = port_.write({&b, 1}, soon());
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().code, quillan::Errc::port_lost);
    EXPECT_EQ(wrote.error().message, gone.error().message) << "the first reason stays";
}

// Stopped from elsewhere: every later call fails as lost, without a reason of the device's.
TEST_F(SerialPortTest, InterruptMakesEveryLaterCallLost)
{
    ASSERT_TRUE(port_.configure(115200));
    // No call is waiting at this moment, so the stop has to be remembered: the read that follows
    // fails although it has a second to spend.
    port_.interrupt();
    std::array<uint8_t, 4> buf{};
    const auto r = port_.read(buf, quillan::Deadline::after(1s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, quillan::Errc::port_lost);
    EXPECT_EQ(r.error().message, "Lost the serial port " + pty_.slave_path() + ": the port was stopped");
    EXPECT_FALSE(port_.write(buf, soon()));
}

// At the descriptor limit the port's own descriptor can be had but no
// wake-up beside it: the open is refused, never a port whose endless wait
// nothing could end.
void open_with_one_descriptor_left(const std::string& path)
{
    // dup returns the lowest free descriptor number, and closing it frees that number again for
    // the open below.
    const int lowest = dup(0);
    close(lowest);
    // The limit is one above the highest number allowed. If the lowest free number is 3, the limit
    // becomes 4 and 3 is the only descriptor that can still be had.
    const rlim_t limit = static_cast<rlim_t>(lowest) + 1;
    const rlimit one_more{limit, limit};
    setrlimit(RLIMIT_NOFILE, &one_more);
    const auto port = quillan::Port::open(path);
    // The exit status carries the verdict to the parent: 0 only if the open failed with EMFILE, 1
    // if it succeeded or failed for another reason.
    std::_Exit(!port && port.error().system_error == EMFILE ? 0 : 1);
}

TEST(SerialOpen, WithNoRoomForItsWakeUpIsRefused)
{
    PtyPair pty;
    // The statement runs in a child process, so the lowered limit, hard limit included, never
    // reaches the other tests. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(open_with_one_descriptor_left(pty.slave_path()), ::testing::ExitedWithCode(0), "");
}

TEST(OpenTransport, APlainNameIsASerialPortAnUnknownSchemeIsRefused)
{
    PtyPair pty;
    auto t = quillan::open_transport(pty.slave_path());
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ((*t)->name(), pty.slave_path());
    ASSERT_TRUE((*t)->configure(57600));
    EXPECT_EQ(quillan::settings_text((*t)->rate(), (*t)->settings()), "57600 8N1");
    const auto bad = quillan::open_transport("nosuch://host:1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, quillan::Errc::invalid_argument);
}

TEST_F(SerialPortTest, ExclusiveOpen)
{
    // The fixture's port still holds the device, so this second open has to be refused.
    const auto second = quillan::Port::open(pty_.slave_path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, quillan::Errc::port_in_use);
    EXPECT_EQ(second.error().message, pty_.slave_path());
    // Assigning an empty port closes the one held before.
    port_ = quillan::Port();
    const auto again = quillan::Port::open(pty_.slave_path());
    EXPECT_TRUE(again) << "closing releases the port";
}

TEST_F(SerialPortTest, CloseRestoresTheSettingsFoundAtOpen)
{
    // The fixture's port must go first: it would block the open below, and its own restore has to
    // happen before the settings under test are written.
    port_ = quillan::Port();
    int fd = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    tcgetattr(fd, &before);
    // Chosen because the port's raw settings differ from them; if they already matched, the final
    // comparison would pass without any restore.
    before.c_lflag |= ECHO | ICANON;
    before.c_iflag |= ICRNL;
    cfsetospeed(&before, B4800);
    cfsetispeed(&before, B4800);
    tcsetattr(fd, TCSANOW, &before);
    // Read back so that the comparison uses what the terminal actually holds, not what was asked
    // of it.
    tcgetattr(fd, &before);

    {
        // The inner scope ends the port's life, and it is that close which puts the settings back
        // before they are read again.
        auto port = quillan::Port::open(pty_.slave_path());
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->configure(921600, {8, quillan::Parity::even, quillan::StopBits::two}));
        termios during{};
        tcgetattr(fd, &during);
        EXPECT_FALSE(during.c_lflag & ECHO);
    }
    termios after{};
    tcgetattr(fd, &after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    close(fd);
}

TEST(SerialOpen, MissingDeviceAndNonSerialFile)
{
    for (const char* name : {"/nonexistent/tty", "/dev/null", "ttyNOPE9"}) {
        const auto p = quillan::Port::open(name);
        ASSERT_FALSE(p) << name;
        EXPECT_EQ(p.error().message, posix_device_path(name));
        // Only /dev/null has a 'd' as its second character. It exists, so not found would be the
        // wrong answer, and its error code is left open; the other two names must report not
        // found.
        if (name[1] != 'd') {
            EXPECT_EQ(p.error().code, quillan::Errc::port_not_found) << name;
        }
    }
}

TEST(SerialAssertions, AnUnconfiguredPortIsNotUsed)
{
    PtyPair pty;
    auto p = quillan::Port::open(pty.slave_path());
    ASSERT_TRUE(p);
    uint8_t b;
    std::array<uint8_t, 1> buf{};
    // Each death check runs in its own child, so the port here survives for the next one. It was
    // opened but never configured, which is what must stop both the read and the write.
    EXPECT_DEATH((void)p->read(buf, quillan::Deadline::after(0ms)), "");
    EXPECT_DEATH((void)p->write(buf, soon()), "");
    EXPECT_DEATH(serial_write(nullptr, &b, 1, quillan::Deadline::after(std::chrono::milliseconds(10))), "");
}
