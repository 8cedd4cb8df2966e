// The one serial port of a run: open by name, apply line settings given as
// small codes, non-waiting reads, complete writes, settings restored at close.
// One interface; the backend (termios or Win32) is chosen at build time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct SerialPort;  // backend record: fd, saved and current settings, configured, codes

enum : uint8_t {
    SERIAL_OK = 0,
    SERIAL_IO_ERROR = 1,
    SERIAL_BAD_BAUD = 3,
    SERIAL_BAD_DATA_BITS = 4,
    SERIAL_BAD_PARITY = 5,
    SERIAL_BAD_STOP_BITS = 6,
    SERIAL_NO_DATA = 7,
};

constexpr uint32_t BAUD_INDEX_INVALID = 14;
constexpr uint32_t SERIAL_QUEUE_SIZE = 4096;
// Bytes one refill of the read buffer takes from the driver at most.
constexpr uint32_t SERIAL_BURST_SIZE = 4096;

// What ended a serial_wait.
enum : uint8_t {
    SERIAL_WAIT_TIME = 0,  // max_ms passed (or the wait was cut short: ask again)
    SERIAL_WAIT_LINE = 1,  // a byte can be read
    SERIAL_WAIT_KEY = 2,   // a console key is waiting
};
constexpr uint32_t SERIAL_WAIT_FOREVER = 0xFFFFFFFF;

// Why an open failed, for the line that explains it.
enum class OpenFault : uint8_t {
    NONE,
    NOT_FOUND,   // no such device
    PERMISSION,  // the user may not open it
    IN_USE,      // another program holds it
    NOT_SERIAL,  // opened, but no serial port
    OTHER,       // `code` tells
};
struct OpenError {
    OpenFault fault = OpenFault::NONE;
    int code = 0;  // errno, or GetLastError on Windows
};

// Opens the port; nullptr after printing "Could not open Comport: %s" on stderr
// (no line end: the caller may explain on a second line), with the cause in *why.
// open_path receives the device path that was opened or tried.
SerialPort* serial_open(const char* name, std::string& open_path, OpenError* why = nullptr);
uint8_t serial_configure(SerialPort* h, int32_t baud_index, int32_t data_bits_code,
                         int32_t parity_code, int32_t stop_bits_code);
uint8_t serial_write(SerialPort* h, const uint8_t* bytes, uint32_t count);
// Never waits: serves from the port's buffer, which one non-waiting read
// refills with everything that has arrived.
uint8_t serial_read(SerialPort* h, uint8_t* buffer, uint32_t count);
// Sleeps in the kernel until a byte can be read, a console key is waiting
// (with_keys) or max_ms have passed; returns at once when one already is.
// Signals still end the program during the wait.
uint8_t serial_wait(SerialPort* h, uint32_t max_ms, bool with_keys);
void serial_close(SerialPort* h);
const char* serial_config_text(const SerialPort* h);

uint32_t baud_to_index(uint32_t rate);
uint32_t index_to_baud(uint32_t index);

// Device path rules, pure so that both platforms' rules are testable anywhere.
std::string win32_device_path(const char* name);
std::string posix_device_path(const char* name);

// Closes the port exactly once when the owner goes away.
struct SerialCloser {
    void operator()(SerialPort* h) const { serial_close(h); }
};
using SerialHandle = std::unique_ptr<SerialPort, SerialCloser>;

// Shared by both backends (serial.cpp).
struct SerialCodes {
    uint32_t baud;
    uint8_t data_bits;   // 5..8
    char parity;         // 'N', 'E', 'O'
    uint8_t stop_bits;   // 1, 2
};
// Maps the four codes; SERIAL_OK or the code of the first bad one.
uint8_t serial_map_codes(int32_t baud_index, int32_t data_bits_code, int32_t parity_code,
                         int32_t stop_bits_code, SerialCodes& out);
// Whether a port record already runs with these four codes, and storing
// them once applied; both backends' records carry the same fields.
template <class Port>
bool serial_codes_applied(const Port& h, int32_t baud_index, int32_t data_bits_code, int32_t parity_code,
                          int32_t stop_bits_code)
{
    return h.configured && baud_index == h.baud_index && data_bits_code == h.data_bits_code &&
           parity_code == h.parity_code && stop_bits_code == h.stop_bits_code;
}
template <class Port>
void serial_store_codes(Port& h, int32_t baud_index, int32_t data_bits_code, int32_t parity_code,
                        int32_t stop_bits_code)
{
    h.configured = true;
    h.baud_index = baud_index;
    h.data_bits_code = data_bits_code;
    h.parity_code = parity_code;
    h.stop_bits_code = stop_bits_code;
}
// Whether the rate a driver reports after applying the settings is the one
// asked for, within the deviation its clock divisor makes.
bool serial_rate_offered_ok(uint32_t asked, uint32_t offered);
// The line that names the rate a driver kept instead of the one asked for (stderr).
void serial_report_rate_refused(const std::string& path, uint32_t asked, uint32_t offered);

// A device that vanished (adapter pulled out, the other end of a pty gone)
// cannot come back within a run. The module prints one line and calls the
// handler, which ends the run; without one, or if it returns, the failed
// write reports SERIAL_IO_ERROR and the read SERIAL_NO_DATA.
using SerialLostHandler = void (*)();
void serial_set_lost_handler(SerialLostHandler fn);
void serial_device_lost(const std::string& path, const char* why);
// Whether an errno of a read or write means the device is gone.
bool serial_errno_means_lost(int err);

// Formats the settings text into the module's 11-byte buffer.
const char* serial_format_config(bool configured, int32_t baud_index, int32_t data_bits_code,
                                 int32_t parity_code, int32_t stop_bits_code);
// Assertion that stops the program with its condition text, as the module's guards do.
[[noreturn]] void serial_assert_fail(const char* condition, const char* file, int line);
// The two guards. Each backend defines PORT_CLOSED, its handle value of no
// open port; the texts printed are the same on every platform.
#define SERIAL_ASSERT_OPEN(h)                                                                                  \
    (((h) && (h)->fd != PORT_CLOSED) ? (void)0                                                                 \
                                     : serial_assert_fail("h && h->fd != INVALID_HANDLE_VALUE", __FILE__, __LINE__))
#define SERIAL_ASSERT_READY(h)                                                                                 \
    (((h) && ((h)->fd != PORT_CLOSED) && (h)->configured)                                                      \
         ? (void)0                                                                                             \
         : serial_assert_fail("h && (h->fd != INVALID_HANDLE_VALUE) && h->configured", __FILE__, __LINE__))
