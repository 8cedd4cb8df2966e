// Platform-neutral half of the serial module: code tables, the settings text
// and the device path rules.
#include "host/serial.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Index 1 holds no rate; 10 and 11 are out of ascending order on purpose.
constexpr std::array<uint32_t, 14> kBaudTable = {
    1200, 0, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 128000, 256000, 230400, 460800, 921600,
};
constexpr std::array<char, 3> kParityLetters = {'N', 'E', 'O'};

char config_text[11];
SerialLostHandler lost_handler = nullptr;

}  // namespace

uint32_t baud_to_index(uint32_t rate)
{
    if (rate == 0) return BAUD_INDEX_INVALID;
    for (uint32_t i = 0; i < kBaudTable.size(); ++i)
        if (kBaudTable[i] == rate) return i;
    return BAUD_INDEX_INVALID;
}

uint32_t index_to_baud(uint32_t index)
{
    return index < kBaudTable.size() ? kBaudTable[index] : 0;
}

uint8_t serial_map_codes(int32_t baud_index, int32_t data_bits_code, int32_t parity_code,
                         int32_t stop_bits_code, SerialCodes& out)
{
    if (baud_index < 0 || baud_index > 13 || baud_index == 1) return SERIAL_BAD_BAUD;
    out.baud = kBaudTable[static_cast<size_t>(baud_index)];
    if (data_bits_code < 0 || data_bits_code > 3) return SERIAL_BAD_DATA_BITS;
    out.data_bits = static_cast<uint8_t>(5 + data_bits_code);
    if (parity_code < 0 || parity_code > 2) return SERIAL_BAD_PARITY;
    out.parity = kParityLetters[static_cast<size_t>(parity_code)];
    if (stop_bits_code < 0 || stop_bits_code > 1) return SERIAL_BAD_STOP_BITS;
    out.stop_bits = static_cast<uint8_t>(1 + stop_bits_code);
    return SERIAL_OK;
}

const char* serial_format_config(bool configured, int32_t baud_index, int32_t data_bits_code,
                                 int32_t parity_code, int32_t stop_bits_code)
{
    SerialCodes c{};
    if (!configured || serial_map_codes(baud_index, data_bits_code, parity_code, stop_bits_code, c) != SERIAL_OK) {
        std::snprintf(config_text, sizeof config_text, "INVALID");
        return config_text;
    }
    std::snprintf(config_text, sizeof config_text, "%u %d%c%d", static_cast<unsigned>(c.baud),
                  static_cast<int>(c.data_bits), c.parity, static_cast<int>(c.stop_bits));
    return config_text;
}

bool serial_rate_offered_ok(uint32_t asked, uint32_t offered)
{
    // A UART receiver samples mid-bit and tolerates a few per cent; where a
    // clock divisor can make a rate at all, it comes well within 3 % of it.
    const uint64_t diff = asked > offered ? asked - offered : offered - asked;
    return offered != 0 && diff * 100 <= static_cast<uint64_t>(asked) * 3;
}

void serial_report_rate_refused(const std::string& path, uint32_t asked, uint32_t offered)
{
    std::fflush(stdout);
    std::fprintf(stderr, "Could not set %lu baud on %s, the driver offers %lu baud\n",
                 static_cast<unsigned long>(asked), path.c_str(), static_cast<unsigned long>(offered));
}

bool serial_errno_means_lost(int err)
{
    // EIO: hung up, or the other end of a pty closed; ENXIO, ENODEV: the
    // driver has let go of the device. EAGAIN, EINTR and the like pass.
    return err == EIO || err == ENXIO || err == ENODEV;
}

void serial_set_lost_handler(SerialLostHandler fn) { lost_handler = fn; }

void serial_device_lost(const std::string& path, const char* why)
{
    // A progress line may stand unfinished before this one.
    std::printf("\nLost the serial port %s: %s\n\r", path.c_str(), why);
    if (lost_handler) lost_handler();
}

std::string win32_device_path(const char* name)
{
    // Names such as COM10 live only in the device namespace.
    if (std::strlen(name) > 4 && name[0] != '\\') return std::string("\\\\.\\") + std::string(name).substr(0, 10);
    return name;
}

std::string posix_device_path(const char* name)
{
    if (name[0] == '/') return name;
    if (std::strncmp(name, "COM", 3) == 0 && name[3] >= '1' && name[3] <= '9') {
        char* end = nullptr;
        unsigned long n = std::strtoul(name + 3, &end, 10);
        if (*end == '\0' && n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return std::string("/dev/") + name;
}

void serial_assert_fail(const char* condition, const char* file, int line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
    std::abort();
}
