#include "host/serial.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/fixtures/pty.h"

using namespace std::chrono_literals;

TEST(SerialPaths, Win32PrefixRule)
{
    struct Case {
        const char* name;
        const char* path;
    };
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
    const Case cases[] = {
        {"/dev/pts/3", "/dev/pts/3"}, {"COM1", "/dev/ttyS0"},     {"COM2", "/dev/ttyS1"},
        {"COM256", "/dev/ttyS255"},   {"COM257", "/dev/COM257"},  {"COM0", "/dev/COM0"},
        {"COM1x", "/dev/COM1x"},      {"ttyUSB0", "/dev/ttyUSB0"}, {"ttyACM1", "/dev/ttyACM1"},
    };
    for (const Case& c : cases) EXPECT_EQ(posix_device_path(c.name), c.path) << c.name;
}

TEST(SerialCodes, RateTable)
{
    const uint32_t rates[] = {1200, 0, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 128000, 256000, 230400, 460800, 921600};
    for (uint32_t i = 0; i < 14; ++i) {
        EXPECT_EQ(index_to_baud(i), rates[i]);
        if (rates[i] != 0) {
            EXPECT_EQ(baud_to_index(rates[i]), i);
        }
    }
    EXPECT_EQ(index_to_baud(14), 0u);
    EXPECT_EQ(index_to_baud(0xFFFFFFFF), 0u);
    for (uint32_t bad : {0u, 300u, 115201u, 0xFFFFFFFFu}) EXPECT_EQ(baud_to_index(bad), BAUD_INDEX_INVALID);
}

// What a driver reports back after being asked for a rate: the rate itself,
// one its divisor comes near, or the one it kept because it cannot make it.
TEST(SerialRates, OfferedRateWithinADivisorsDeviation)
{
    struct Case {
        uint32_t asked, offered;
        bool ok;
    };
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

TEST(SerialRates, RefusalNamesBothRates)
{
    testing::internal::CaptureStderr();
    serial_report_rate_refused("/dev/ttyS1", 921600, 9600);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not set 921600 baud on /dev/ttyS1, the driver offers 9600 baud\n");
}

TEST(SerialLost, ErrorsThatMeanTheDeviceIsGone)
{
    for (int err : {EIO, ENXIO, ENODEV}) EXPECT_TRUE(serial_errno_means_lost(err)) << std::strerror(err);
    for (int err : {0, EAGAIN, EINTR, EBUSY, EINVAL, EBADF}) EXPECT_FALSE(serial_errno_means_lost(err)) << std::strerror(err);
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_.reset(serial_open(pty_.slave_path().c_str(), path_));
        ASSERT_TRUE(port_);
        EXPECT_EQ(path_, pty_.slave_path());
    }
    PtyPair pty_;
    std::string path_;
    SerialHandle port_;
};

TEST_F(SerialPortTest, ConfigTextAndCodeChecks)
{
    EXPECT_STREQ(serial_config_text(port_.get()), "INVALID");
    struct Bad {
        int32_t baud, data, parity, stop;
        uint8_t result;
    };
    for (Bad b : {Bad{1, 3, 0, 0, SERIAL_BAD_BAUD}, Bad{14, 3, 0, 0, SERIAL_BAD_BAUD}, Bad{-1, 3, 0, 0, SERIAL_BAD_BAUD},
                  Bad{8, 4, 0, 0, SERIAL_BAD_DATA_BITS}, Bad{8, 3, 3, 0, SERIAL_BAD_PARITY},
                  Bad{8, 3, 0, 2, SERIAL_BAD_STOP_BITS}, Bad{1, 9, 9, 9, SERIAL_BAD_BAUD}}) {
        EXPECT_EQ(serial_configure(port_.get(), b.baud, b.data, b.parity, b.stop), b.result);
        EXPECT_STREQ(serial_config_text(port_.get()), "INVALID");  // nothing applied
    }
    ASSERT_EQ(serial_configure(port_.get(), 8, 3, 0, 0), SERIAL_OK);
    EXPECT_STREQ(serial_config_text(port_.get()), "115200 8N1");
    ASSERT_EQ(serial_configure(port_.get(), 13, 0, 1, 1), SERIAL_OK);
    EXPECT_STREQ(serial_config_text(port_.get()), "921600 5E2");
    ASSERT_EQ(serial_configure(port_.get(), 9, 2, 2, 0), SERIAL_OK);  // a rate outside the classic set
    EXPECT_STREQ(serial_config_text(port_.get()), "128000 7O1");
    EXPECT_EQ(serial_configure(port_.get(), 8, 3, 5, 0), SERIAL_BAD_PARITY);
    EXPECT_STREQ(serial_config_text(port_.get()), "128000 7O1");  // earlier settings kept
}

TEST_F(SerialPortTest, SameCodesAgainTouchNothingOtherCodesApply)
{
    ASSERT_EQ(serial_configure(port_.get(), 8, 3, 0, 0), SERIAL_OK);
    // Someone else turns echo on behind the module's back.
    int fd = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    t.c_lflag |= ECHO;
    tcsetattr(fd, TCSANOW, &t);
    EXPECT_EQ(serial_configure(port_.get(), 8, 3, 0, 0), SERIAL_OK);
    tcgetattr(fd, &t);
    EXPECT_TRUE(t.c_lflag & ECHO) << "same codes must not reapply";
    EXPECT_EQ(serial_configure(port_.get(), 4, 3, 0, 0), SERIAL_OK);
    tcgetattr(fd, &t);
    EXPECT_FALSE(t.c_lflag & ECHO) << "new codes apply raw settings";
    EXPECT_EQ(cfgetospeed(&t), B9600);
    close(fd);
}

TEST_F(SerialPortTest, RawBytesBothWaysAndReadsNeverWait)
{
    ASSERT_EQ(serial_configure(port_.get(), 8, 3, 0, 0), SERIAL_OK);
    uint8_t b = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serial_read(port_.get(), &b, 1), SERIAL_NO_DATA);
    EXPECT_EQ(serial_read(port_.get(), &b, 0), SERIAL_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    // Control characters pass untouched: no echo, no CR/LF translation, no XON/XOFF, no signals.
    const std::vector<uint8_t> sample = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x1A, 0x7F, 0x00, 0xFF, 0x3F};
    pty_.write(sample);
    std::this_thread::sleep_for(50ms);
    std::vector<uint8_t> got(sample.size());
    EXPECT_EQ(serial_read(port_.get(), got.data(), static_cast<uint32_t>(got.size())), SERIAL_OK);
    EXPECT_EQ(got, sample);
    EXPECT_EQ(serial_write(port_.get(), sample.data(), static_cast<uint32_t>(sample.size())), SERIAL_OK);
    EXPECT_EQ(serial_write(port_.get(), sample.data(), 0), SERIAL_OK);
    EXPECT_EQ(pty_.read_for(100ms, 1s), sample);
}

int lost_calls = 0;
void count_lost() { ++lost_calls; }

// An idle line reads as no data; once the other end is gone a read and a
// write each report the lost device (the handler would end the run).
TEST_F(SerialPortTest, VanishedOtherEndIsReportedIdleLineIsNot)
{
    ASSERT_EQ(serial_configure(port_.get(), 8, 3, 0, 0), SERIAL_OK);
    lost_calls = 0;
    serial_set_lost_handler(count_lost);
    uint8_t b = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_read(port_.get(), &b, 1), SERIAL_NO_DATA);
    EXPECT_EQ(lost_calls, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    pty_.close_master();
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_read(port_.get(), &b, 1), SERIAL_NO_DATA);
    EXPECT_EQ(lost_calls, 1);
    // The read sees EIO or a hang-up, depending on when the kernel marks the pty.
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(line == "\nLost the serial port " + pty_.slave_path() + ": the device hung up\n\r" ||
                line == "\nLost the serial port " + pty_.slave_path() + ": " + std::strerror(EIO) + "\n\r")
        << line;
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_write(port_.get(), &b, 1), SERIAL_IO_ERROR);
    EXPECT_EQ(lost_calls, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nLost the serial port " + pty_.slave_path() + ": " + std::strerror(EIO) + "\n\r");
    serial_set_lost_handler(nullptr);
}

TEST_F(SerialPortTest, ExclusiveOpen)
{
    std::string path;
    testing::internal::CaptureStderr();
    SerialPort* second = serial_open(pty_.slave_path().c_str(), path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open Comport: " + pty_.slave_path());
    EXPECT_EQ(second, nullptr);
    port_.reset();
    SerialHandle again(serial_open(pty_.slave_path().c_str(), path));
    EXPECT_TRUE(again) << "closing releases the port";
}

TEST_F(SerialPortTest, CloseRestoresTheSettingsFoundAtOpen)
{
    port_.reset();
    int fd = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    tcgetattr(fd, &before);
    before.c_lflag |= ECHO | ICANON;
    before.c_iflag |= ICRNL;
    cfsetospeed(&before, B4800);
    cfsetispeed(&before, B4800);
    tcsetattr(fd, TCSANOW, &before);
    tcgetattr(fd, &before);

    port_.reset(serial_open(pty_.slave_path().c_str(), path_));
    ASSERT_TRUE(port_);
    ASSERT_EQ(serial_configure(port_.get(), 13, 3, 1, 1), SERIAL_OK);
    termios during{};
    tcgetattr(fd, &during);
    EXPECT_FALSE(during.c_lflag & ECHO);
    port_.reset();
    termios after{};
    tcgetattr(fd, &after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    close(fd);
}

TEST(SerialOpen, MissingDeviceAndNonSerialFile)
{
    for (const char* name : {"/nonexistent/tty", "/dev/null", "ttyNOPE9"}) {
        std::string path;
        testing::internal::CaptureStderr();
        SerialPort* p = serial_open(name, path);
        EXPECT_EQ(p, nullptr) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open Comport: " + path);
    }
}

TEST(SerialAssertions, GuardsNameTheFields)
{
    PtyPair pty;
    std::string path;
    SerialPort* p = serial_open(pty.slave_path().c_str(), path);
    ASSERT_NE(p, nullptr);
    uint8_t b;
    EXPECT_DEATH(serial_read(p, &b, 1), "h && \\(h->fd != INVALID_HANDLE_VALUE\\) && h->configured");
    EXPECT_DEATH(serial_write(nullptr, &b, 1), "h && \\(h->fd != INVALID_HANDLE_VALUE\\) && h->configured");
    EXPECT_DEATH(serial_configure(nullptr, 8, 3, 0, 0), "h && h->fd != INVALID_HANDLE_VALUE");
    serial_close(p);
}
