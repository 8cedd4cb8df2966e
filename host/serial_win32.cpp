// Win32 backend of the serial module: the communications calls with
// non-waiting reads and the settings found at open put back at close.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/serial.h"

namespace quillan::detail {

namespace {

// What puts one port's line back, per restore slot; the console's control
// handler reads it once the slot is armed.
struct RestoreRecord {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB settings{};
};
std::array<RestoreRecord, SERIAL_RESTORE_SLOTS> restore_records;

void restore_line(const RestoreRecord& r)
{
    DCB settings = r.settings;
    SetCommState(r.handle, &settings);
}

}  // namespace

void serial_restore_slot(size_t slot) { restore_line(restore_records[slot]); }

struct SerialPort {
    HANDLE fd = INVALID_HANDLE_VALUE;
    DCB saved_dcb{};
    DCB dcb{};
    bool configured = false;
    uint32_t rate = 0;
    quillan::LineSettings line{};
    bool lost = false;
    // Set by serial_stop, from any thread or a signal handler.
    std::atomic<bool> stopped{false};
    std::string path;  // for the messages about the device
    std::string lost_why;  // the first reason the device was found gone
    // The read time-out now in force: 0 never waits, any other value is the
    // longest wait for a first byte.
    DWORD read_wait_ms = 0;
    int slot = -1;
    // The slot's record, or the port's own when every slot was taken.
    RestoreRecord* restore = nullptr;
    std::unique_ptr<RestoreRecord> own_restore;
    SerialRxBuffer rx;
};

namespace {

constexpr uint32_t MAX_READ_WAIT_MS = 20;

// The record that puts the line back, filled and armed before the port is changed.
void claim_restore(SerialPort& h)
{
    h.restore = serial_claim_record(restore_records, h.own_restore, h.slot);
    h.restore->handle = h.fd;
    h.restore->settings = h.saved_dcb;
    serial_slot_arm(h.slot);
}

constexpr BYTE PARITY_CODES[] = {NOPARITY, EVENPARITY, ODDPARITY};

// With wait_ms 0 a read returns at once with what the driver holds, possibly
// nothing. Otherwise it waits up to wait_ms for the count asked: the wait asks
// for one byte, so it ends at the first. A write ends after MAX_READ_WAIT_MS
// with what the port took, so that serial_write sees a stop and its deadline.
void set_read_wait(SerialPort& h, DWORD wait_ms)
{
    if (h.read_wait_ms == wait_ms) return;
    COMMTIMEOUTS timeouts{};
    if (wait_ms == 0) timeouts.ReadIntervalTimeout = MAXDWORD;
    else timeouts.ReadTotalTimeoutConstant = wait_ms;
    timeouts.WriteTotalTimeoutConstant = MAX_READ_WAIT_MS;
    SetCommTimeouts(h.fd, &timeouts);
    h.read_wait_ms = wait_ms;
}

// Whether a failed call on the port means the device is gone (an adapter
// pulled out, the driver's device removed) rather than a passing fault.
bool error_means_lost(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_NOT_READY:  // Wine, when the other end of its pty has closed
        return true;
    default:
        return false;
    }
}

void report_if_lost(SerialPort& h, DWORD error)
{
    if (!error_means_lost(error)) return;
    char text[256];
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                        sizeof text, nullptr))
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    // As the other platforms word it: no full stop, no line end of its own.
    for (size_t n = std::strlen(text); n > 0 && std::strchr("\r\n. ", text[n - 1]);) text[--n] = '\0';
    h.lost = true;
    serial_device_lost(h.lost_why, text);
}

// One ReadFile of up to `count` bytes into the empty buffer; false when it brought nothing.
bool refill(SerialPort& h, DWORD count)
{
    DWORD got = 0;
    const BOOL ok = ReadFile(h.fd, h.rx.bytes, count, &got, nullptr);
    if (!ok) report_if_lost(h, GetLastError());
    h.rx.next = 0;
    h.rx.end = ok ? got : 0;
    return h.rx.end != 0;
}

// A read of nothing from a device that is gone can look like an idle line
// (Wine's pty whose other end closed); the driver's state tells them apart.
void check_still_there(SerialPort& h)
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h.fd, &errors, &status)) report_if_lost(h, GetLastError());
}

}  // namespace

SerialPort* serial_open(const char* name, std::string& open_path, OpenError* why)
{
    open_path = win32_device_path(name);
    // Not shared, synchronous: another program cannot open the port meanwhile.
    HANDLE fd = CreateFileA(open_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (fd == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (why) {
            why->code = static_cast<int>(err);
            // A port that another program has open refuses with access denied.
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) why->fault = OpenFault::NOT_FOUND;
            else if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) why->fault = OpenFault::IN_USE;
            else why->fault = OpenFault::OTHER;
        }
        return nullptr;
    }
    auto* h = new SerialPort;
    h->fd = fd;
    h->path = open_path;
    h->saved_dcb.DCBlength = sizeof(DCB);
    GetCommState(fd, &h->saved_dcb);
    h->dcb.DCBlength = sizeof(DCB);
    GetCommState(fd, &h->dcb);
    // Nothing is changed before the record that puts it back is armed.
    claim_restore(*h);
    SetupComm(fd, SERIAL_QUEUE_SIZE, SERIAL_QUEUE_SIZE);
    // A read returns at once with what the driver holds, possibly nothing;
    // a write after MAX_READ_WAIT_MS with what the port took.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = MAX_READ_WAIT_MS;
    SetCommTimeouts(fd, &timeouts);
    SetCommMask(fd, EV_ERR);
    return h;
}

uint8_t serial_configure(SerialPort* h, uint32_t rate, const quillan::LineSettings& line, uint32_t& offered_rate)
{
    offered_rate = 0;
    if (!serial_settings_valid(rate, line)) return SERIAL_BAD_SETTINGS;
    if (h->configured && h->rate == rate && h->line.data_bits == line.data_bits && h->line.parity == line.parity &&
        h->line.stop_bits == line.stop_bits)
        return SERIAL_OK;

    DCB d = h->dcb;
    d.BaudRate = rate;
    d.ByteSize = line.data_bits;
    d.Parity = PARITY_CODES[static_cast<size_t>(line.parity)];
    d.StopBits = line.stop_bits == quillan::StopBits::two ? TWOSTOPBITS : ONESTOPBIT;
    // No flow control, no null stripping, no stop on errors. DTR and RTS stay
    // as the driver had them, only a handshake that another program left on
    // them becomes a steady line; the parity check keeps what the driver had.
    if (d.fRtsControl == RTS_CONTROL_HANDSHAKE || d.fRtsControl == RTS_CONTROL_TOGGLE)
        d.fRtsControl = RTS_CONTROL_ENABLE;
    if (d.fDtrControl == DTR_CONTROL_HANDSHAKE) d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fDsrSensitivity = FALSE;
    d.fOutxCtsFlow = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fNull = FALSE;
    d.fAbortOnError = FALSE;
    if (!SetCommState(h->fd, &d)) return SERIAL_IO_ERROR;
    // A driver may keep another rate than the one it accepted; read it back.
    DCB applied{};
    applied.DCBlength = sizeof(DCB);
    if (!GetCommState(h->fd, &applied)) {
        SetCommState(h->fd, &h->dcb);
        return SERIAL_IO_ERROR;
    }
    if (!serial_rate_offered_ok(rate, applied.BaudRate)) {
        offered_rate = applied.BaudRate;
        SetCommState(h->fd, &h->dcb);
        return SERIAL_IO_ERROR;
    }
    h->dcb = d;
    h->configured = true;
    h->rate = rate;
    h->line = line;
    return SERIAL_OK;
}

uint8_t serial_write(SerialPort* h, const uint8_t* bytes, uint32_t count, quillan::Deadline deadline)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        if (h->stopped.load()) return SERIAL_IO_ERROR;
        // Each write ends after its short time-out with what the port took
        // (ERROR_SEM_TIMEOUT, or success with less): a held output is waited
        // on here, where a stop and the deadline are seen.
        DWORD taken = 0;
        if (!WriteFile(h->fd, bytes, count, &taken, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_SEM_TIMEOUT) {
                report_if_lost(*h, error);
                return SERIAL_IO_ERROR;
            }
        }
        bytes += taken;
        count -= taken;
        if (count > 0 && taken == 0 && deadline.expired()) return SERIAL_WRITE_STALLED;
    }
    return SERIAL_OK;
}

void serial_discard_arrived(SerialPort& h)
{
    if (!h.stopped.load()) PurgeComm(h.fd, PURGE_RXCLEAR);
}

uint8_t serial_wait(SerialPort* h, uint32_t max_ms)
{
    SERIAL_ASSERT_READY(h);
    if (h->stopped.load()) return SERIAL_WAIT_TIME;
    if (h->rx.next != h->rx.end) return SERIAL_WAIT_LINE;
    uint32_t wait_ms = max_ms;
    if (wait_ms == 0) return SERIAL_WAIT_TIME;
    // All calls on a synchronous handle queue behind a pending read, the
    // Ctrl-C handler's restore too: no read may keep it waiting long.
    if (wait_ms > MAX_READ_WAIT_MS) wait_ms = MAX_READ_WAIT_MS;
    set_read_wait(*h, wait_ms);
    // The first byte ends the wait, and the rest of the burst joins it in the
    // buffer.
    if (refill(*h, 1)) {
        set_read_wait(*h, 0);
        DWORD got = 0;
        if (ReadFile(h->fd, h->rx.bytes + 1, sizeof h->rx.bytes - 1, &got, nullptr)) h->rx.end += got;
        else report_if_lost(*h, GetLastError());
        return SERIAL_WAIT_LINE;
    }
    check_still_there(*h);
    return SERIAL_WAIT_TIME;
}

void serial_close(SerialPort* h)
{
    // Put back first, then free the slot: the control handler in between finds it armed.
    restore_line(*h->restore);
    serial_slot_release(h->slot);
    CloseHandle(h->fd);
    delete h;
}

SerialRxBuffer& serial_rx(SerialPort* h) { return h->rx; }
const std::string& serial_path(const SerialPort* h) { return h->path; }
bool serial_configured(const SerialPort* h) { return h->configured; }
uint32_t serial_rate(const SerialPort* h) { return h->rate; }
quillan::LineSettings serial_settings(const SerialPort* h) { return h->line; }
bool serial_lost(const SerialPort* h) { return h->lost || h->stopped.load(); }
const std::string& serial_lost_why(const SerialPort* h) { return h->lost_why; }
void serial_stop(SerialPort* h) { h->stopped.store(true); }
std::string serial_device_path(const char* name) { return win32_device_path(name); }

}  // namespace quillan::detail
