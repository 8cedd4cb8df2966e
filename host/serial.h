// The serial port of the platform: open by name, line settings, non-waiting
// buffered reads, complete writes, the settings found at open restored at
// close. One interface; the backend (termios or Win32) is chosen at build
// time, and the buffered reading stands once, in serial.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quillan/port.h"

namespace quillan::detail {

// SerialPort (declared in quillan/port.h) is the backend record: handle,
// saved and current settings, read buffer.

enum : uint8_t {
    SERIAL_OK = 0,
    SERIAL_IO_ERROR = 1,
    SERIAL_BAD_SETTINGS = 3,
    SERIAL_NO_DATA = 7,
    SERIAL_WRITE_STALLED = 8,  // the port took no more bytes by the deadline
};

constexpr uint32_t SERIAL_QUEUE_SIZE = 4096;
// Bytes one refill of the read buffer takes from the driver at most.
constexpr uint32_t SERIAL_BURST_SIZE = 4096;

// What ended a serial_wait.
enum : uint8_t {
    SERIAL_WAIT_TIME = 0,  // max_ms passed (or the wait was cut short: ask again)
    SERIAL_WAIT_LINE = 1,  // a byte can be read
};
constexpr uint32_t SERIAL_WAIT_FOREVER = 0xFFFFFFFF;

// Bytes taken from the driver and not yet read; every backend's record has one.
struct SerialRxBuffer {
    uint32_t next = 0;
    uint32_t end = 0;
    uint8_t bytes[SERIAL_BURST_SIZE];
};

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

// Opens the port; nullptr when it cannot be opened exclusively as a serial
// device, with the cause in *why. open_path receives the device path that
// was opened or tried.
SerialPort* serial_open(const char* name, std::string& open_path, OpenError* why = nullptr);
// SERIAL_OK, SERIAL_BAD_SETTINGS (nothing applied), or SERIAL_IO_ERROR; a
// rate the driver did not take sets offered_rate to the one it kept.
uint8_t serial_configure(SerialPort* h, uint32_t rate, const quillan::LineSettings& settings, uint32_t& offered_rate);
// Writes every byte by the deadline, waiting for room beside the stop's
// wake-up: SERIAL_OK, SERIAL_WRITE_STALLED, or SERIAL_IO_ERROR (also once
// stopped, which ends the wait at once).
uint8_t serial_write(SerialPort* h, const uint8_t* bytes, uint32_t count, quillan::Deadline deadline);
// Takes up to count bytes from the port's buffer alone and returns how many;
// never reads the driver. A reader that sleeps in serial_wait whenever this
// finds nothing reads the driver once per wake-up.
uint32_t serial_take(SerialPort* h, uint8_t* buffer, uint32_t count);
// Sleeps in the kernel until a byte can be read or max_ms have passed;
// returns at once when one already is.
// A byte ends it with everything that has arrived in the port's buffer.
// Signals still end the program during the wait.
uint8_t serial_wait(SerialPort* h, uint32_t max_ms);
// Drops what the buffer and the driver hold, in one pass: a line that keeps
// sending cannot hold it up.
void serial_drain(SerialPort* h);
void serial_close(SerialPort* h);

// The record's fields both halves share.
SerialRxBuffer& serial_rx(SerialPort* h);
const std::string& serial_path(const SerialPort* h);
bool serial_configured(const SerialPort* h);
uint32_t serial_rate(const SerialPort* h);
quillan::LineSettings serial_settings(const SerialPort* h);
// Per platform: drops what the driver has received and not handed over, in
// one call that does not wait.
void serial_discard_arrived(SerialPort& h);

// The device a name opens on this platform (one of the two rules below).
std::string serial_device_path(const char* name);
// Device path rules, pure so that both platforms' rules are testable anywhere.
std::string win32_device_path(const char* name);
std::string posix_device_path(const char* name);

bool serial_settings_valid(uint32_t rate, const quillan::LineSettings& s);
// "115200 8N1".
std::string serial_settings_text(uint32_t rate, const quillan::LineSettings& s);
// Whether the rate a driver reports after applying the settings is the one
// asked for, within the deviation its clock divisor makes.
bool serial_rate_offered_ok(uint32_t asked, uint32_t offered);

// A device that vanished: the first reason is kept in the record's lost_why
// for the port_lost error of the call that saw it.
void serial_device_lost(std::string& lost_why, const char* why);
// Why the device was reported gone; empty when it was stopped or is there.
const std::string& serial_lost_why(const SerialPort* h);
// Whether an errno of a read or write means the device is gone.
bool serial_errno_means_lost(int err);
// Whether the device of this record has been reported gone, or the port stopped.
bool serial_lost(const SerialPort* h);
// From then on reads find nothing, writes fail, waits return at once and the
// port counts as lost; closing still puts its settings back. A wait in
// progress wakes at once on Linux, within its 20 ms slice on Windows.
// Async-signal-safe: it sets a flag and writes to an eventfd.
void serial_stop(SerialPort* h);

// Restore slots: a signal handler (or the console's control handler) puts
// every open port's line back as it was found. A port claims a slot before it
// changes anything and releases it only after closing has put the line back;
// each platform keeps a record per slot (handle, settings, flags) and says
// how one is put back. The claiming and the walk stand here, once.
constexpr size_t SERIAL_RESTORE_SLOTS = 64;  // as many as one run opens
// A free slot, or -1 when every slot is taken (the port then opens without
// one: a signal leaves it changed).
int serial_slot_claim();
// The slot's record is filled: from now on a signal puts its line back.
void serial_slot_arm(int slot);
// The line is back: the slot is free again.
void serial_slot_release(int slot);
// Per platform, async-signal-safe: puts back the line of the slot's record.
void serial_restore_slot(size_t slot);
// Claims a slot and gives its record from the platform's `records`, or, with
// every slot taken, a record of the port's own in `own`.
template <class Record>
Record* serial_claim_record(std::array<Record, SERIAL_RESTORE_SLOTS>& records, std::unique_ptr<Record>& own, int& slot)
{
    slot = serial_slot_claim();
    if (slot >= 0) return &records[static_cast<size_t>(slot)];
    own = std::make_unique<Record>();
    return own.get();
}

// A broken precondition of the module (a port used that is not open or
// not configured) ends the program.
[[noreturn]] void serial_precondition_failed();
#define SERIAL_ASSERT_READY(h) (((h) && (h)->configured) ? (void)0 : serial_precondition_failed())

}  // namespace quillan::detail
