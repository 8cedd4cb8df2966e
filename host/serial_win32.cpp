// Win32 backend of the serial module: the communications calls with
// non-waiting reads and the settings found at open put back at close.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host/console.h"
#include "host/interrupt.h"
#include "host/serial.h"

struct SerialPort {
    HANDLE fd = INVALID_HANDLE_VALUE;
    DCB saved_dcb{};
    DCB dcb{};
    bool configured = false;
    int32_t baud_index = 0;
    int32_t data_bits_code = 0;
    int32_t parity_code = 0;
    int32_t stop_bits_code = 0;
    std::string path;  // for the messages about the device
    // The read time-out now in force: 0 never waits, any other value is the
    // longest wait for a first byte.
    DWORD read_wait_ms = 0;
    // Bytes taken from the driver and not yet read.
    DWORD rx_next = 0;
    DWORD rx_end = 0;
    uint8_t rx_buf[SERIAL_BURST_SIZE];
};

namespace {

const HANDLE PORT_CLOSED = INVALID_HANDLE_VALUE;
constexpr uint32_t MAX_READ_WAIT_MS = 20;

// What the console event handler needs to put the line back.
HANDLE volatile restore_handle = INVALID_HANDLE_VALUE;
DCB restore_settings{};

void restore_port_on_interrupt()
{
    HANDLE h = restore_handle;
    if (h != INVALID_HANDLE_VALUE) SetCommState(h, &restore_settings);
}

constexpr BYTE kParity[] = {NOPARITY, EVENPARITY, ODDPARITY};

// With wait_ms 0 a read returns at once with what the driver holds, possibly
// nothing. Otherwise it waits up to wait_ms for the count asked: the wait asks
// for one byte, so it ends at the first. Writes have no time-out.
void set_read_wait(SerialPort& h, DWORD wait_ms)
{
    if (h.read_wait_ms == wait_ms) return;
    COMMTIMEOUTS timeouts{};
    if (wait_ms == 0) timeouts.ReadIntervalTimeout = MAXDWORD;
    else timeouts.ReadTotalTimeoutConstant = wait_ms;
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

void report_if_lost(const SerialPort& h, DWORD error)
{
    if (!error_means_lost(error)) return;
    char text[256];
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                        sizeof text, nullptr))
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    // As the other platforms word it: no full stop, no line end of its own.
    for (size_t n = std::strlen(text); n > 0 && std::strchr("\r\n. ", text[n - 1]);) text[--n] = '\0';
    serial_device_lost(h.path, text);
}

// One ReadFile of up to `count` bytes into the empty buffer; false when it brought nothing.
bool refill(SerialPort& h, DWORD count)
{
    DWORD got = 0;
    const BOOL ok = ReadFile(h.fd, h.rx_buf, count, &got, nullptr);
    if (!ok) report_if_lost(h, GetLastError());
    h.rx_next = 0;
    h.rx_end = ok ? got : 0;
    return h.rx_end != 0;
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
        std::fflush(stdout);
        std::fprintf(stderr, "Could not open Comport: %s", open_path.c_str());
        return nullptr;
    }
    auto* h = new SerialPort;
    h->fd = fd;
    h->path = open_path;
    SetupComm(fd, SERIAL_QUEUE_SIZE, SERIAL_QUEUE_SIZE);
    // A read returns at once with what the driver holds, possibly nothing;
    // a write has no time-out.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    SetCommTimeouts(fd, &timeouts);
    SetCommMask(fd, EV_ERR);
    h->saved_dcb.DCBlength = sizeof(DCB);
    GetCommState(fd, &h->saved_dcb);
    h->dcb.DCBlength = sizeof(DCB);
    GetCommState(fd, &h->dcb);
    restore_settings = h->saved_dcb;
    restore_handle = fd;
    interrupt_add_restorer(restore_port_on_interrupt);
    return h;
}

uint8_t serial_configure(SerialPort* h, int32_t baud_index, int32_t data_bits_code, int32_t parity_code,
                         int32_t stop_bits_code)
{
    SERIAL_ASSERT_OPEN(h);
    SerialCodes c{};
    uint8_t bad = serial_map_codes(baud_index, data_bits_code, parity_code, stop_bits_code, c);
    if (bad != SERIAL_OK) return bad;
    if (serial_codes_applied(*h, baud_index, data_bits_code, parity_code, stop_bits_code)) return SERIAL_OK;

    DCB d = h->dcb;
    d.BaudRate = c.baud;
    d.ByteSize = c.data_bits;
    d.Parity = kParity[parity_code];
    d.StopBits = c.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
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
    if (!serial_rate_offered_ok(c.baud, applied.BaudRate)) {
        serial_report_rate_refused(h->path, c.baud, applied.BaudRate);
        SetCommState(h->fd, &h->dcb);
        return SERIAL_IO_ERROR;
    }
    h->dcb = d;
    serial_store_codes(*h, baud_index, data_bits_code, parity_code, stop_bits_code);
    return SERIAL_OK;
}

uint8_t serial_write(SerialPort* h, const uint8_t* bytes, uint32_t count)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        DWORD taken = 0;
        if (!WriteFile(h->fd, bytes, count, &taken, nullptr)) {
            report_if_lost(*h, GetLastError());
            return SERIAL_IO_ERROR;
        }
        if (taken == 0) return SERIAL_IO_ERROR;
        bytes += taken;
        count -= taken;
    }
    return SERIAL_OK;
}

uint8_t serial_read(SerialPort* h, uint8_t* buffer, uint32_t count)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        if (h->rx_next == h->rx_end) {
            set_read_wait(*h, 0);
            if (!refill(*h, sizeof h->rx_buf)) return SERIAL_NO_DATA;  // idle line and read error alike
        }
        DWORD take = h->rx_end - h->rx_next;
        if (take > count) take = count;
        std::memcpy(buffer, h->rx_buf + h->rx_next, take);
        h->rx_next += take;
        buffer += take;
        count -= take;
    }
    return SERIAL_OK;
}

uint8_t serial_wait(SerialPort* h, uint32_t max_ms, bool with_keys)
{
    SERIAL_ASSERT_READY(h);
    if (h->rx_next != h->rx_end) return SERIAL_WAIT_LINE;
    if (with_keys && key_waiting()) return SERIAL_WAIT_KEY;
    // A synchronous port and the console cannot be waited on together: with
    // keys the wait is cut into slices, and the caller asks again.
    uint32_t wait_ms = max_ms;
    if (with_keys) console_key_fd(wait_ms);
    if (wait_ms == 0) return SERIAL_WAIT_TIME;
    // All calls on a synchronous handle queue behind a pending read, the
    // Ctrl-C handler's restore too: no read may keep it waiting long.
    if (wait_ms > MAX_READ_WAIT_MS) wait_ms = MAX_READ_WAIT_MS;
    set_read_wait(*h, wait_ms);
    // The first byte goes into the buffer; the caller's reads take it and
    // the rest of the burst.
    if (refill(*h, 1)) return SERIAL_WAIT_LINE;
    check_still_there(*h);
    if (with_keys && key_waiting()) return SERIAL_WAIT_KEY;
    return SERIAL_WAIT_TIME;
}

void serial_close(SerialPort* h)
{
    SERIAL_ASSERT_OPEN(h);
    restore_handle = INVALID_HANDLE_VALUE;
    interrupt_remove_restorer(restore_port_on_interrupt);
    SetCommState(h->fd, &h->saved_dcb);
    CloseHandle(h->fd);
    delete h;
}

const char* serial_config_text(const SerialPort* h)
{
    return serial_format_config(h->configured, h->baud_index, h->data_bits_code, h->parity_code, h->stop_bits_code);
}
