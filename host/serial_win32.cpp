// Win32 backend of the serial module: the communications calls with
// non-waiting reads and the settings found at open put back at close.
#include <windows.h>

#include <cstdio>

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
};

namespace {

const HANDLE PORT_CLOSED = INVALID_HANDLE_VALUE;

// What the console event handler needs to put the line back.
HANDLE volatile restore_handle = INVALID_HANDLE_VALUE;
DCB restore_settings{};

void restore_port_on_interrupt()
{
    HANDLE h = restore_handle;
    if (h != INVALID_HANDLE_VALUE) SetCommState(h, &restore_settings);
}

constexpr BYTE kParity[] = {NOPARITY, EVENPARITY, ODDPARITY};

}  // namespace

SerialPort* serial_open(const char* name, std::string& open_path)
{
    open_path = win32_device_path(name);
    // Not shared, synchronous: another program cannot open the port meanwhile.
    HANDLE fd = CreateFileA(open_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (fd == INVALID_HANDLE_VALUE) {
        std::fflush(stdout);
        std::fprintf(stderr, "Could not open Comport: %s", open_path.c_str());
        return nullptr;
    }
    auto* h = new SerialPort;
    h->fd = fd;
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
    // No flow control, no null stripping, no stop on errors; DTR, RTS and the
    // parity check keep what the driver had.
    d.fOutxCtsFlow = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fNull = FALSE;
    d.fAbortOnError = FALSE;
    if (!SetCommState(h->fd, &d)) return SERIAL_IO_ERROR;
    h->dcb = d;
    serial_store_codes(*h, baud_index, data_bits_code, parity_code, stop_bits_code);
    return SERIAL_OK;
}

uint8_t serial_write(SerialPort* h, const uint8_t* bytes, uint32_t count)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        DWORD taken = 0;
        if (!WriteFile(h->fd, bytes, count, &taken, nullptr) || taken == 0) return SERIAL_IO_ERROR;
        bytes += taken;
        count -= taken;
    }
    return SERIAL_OK;
}

uint8_t serial_read(SerialPort* h, uint8_t* buffer, uint32_t count)
{
    SERIAL_ASSERT_READY(h);
    while (count > 0) {
        DWORD got = 0;
        ReadFile(h->fd, buffer, count, &got, nullptr);  // only the count tells
        if (got == 0) return SERIAL_NO_DATA;  // idle line and read error alike
        buffer += got;
        count -= got;
    }
    return SERIAL_OK;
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
