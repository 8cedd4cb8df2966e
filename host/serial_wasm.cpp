// The serial module in a web page, which opens no device by name: a page
// reaches its board through the browser's serial port (wasm/web_serial.h, the page's own transport).
#include <cerrno>

#include "host/serial.h"

namespace quillan::detail {

struct SerialPort {
    SerialRxBuffer rx;
    std::string path;
    std::string lost_why;
};

SerialPort* serial_open(const char* name, std::string& open_path, OpenError* why)
{
    open_path = name;
    if (why) *why = OpenError{OpenFault::OTHER, ENOSYS};
    return nullptr;
}

// No record is ever made, so none of these is reached with one.
uint8_t serial_configure(SerialPort*, uint32_t, const quillan::LineSettings&, uint32_t&) { return SERIAL_IO_ERROR; }
uint8_t serial_write(SerialPort*, const uint8_t*, uint32_t, quillan::Deadline) { return SERIAL_IO_ERROR; }
uint8_t serial_wait(SerialPort*, uint32_t) { return SERIAL_WAIT_TIME; }
void serial_close(SerialPort* h) { delete h; }
SerialRxBuffer& serial_rx(SerialPort* h) { return h->rx; }
const std::string& serial_path(const SerialPort* h) { return h->path; }
bool serial_configured(const SerialPort*) { return false; }
uint32_t serial_rate(const SerialPort*) { return 0; }
quillan::LineSettings serial_settings(const SerialPort*) { return {}; }
bool serial_lost(const SerialPort*) { return true; }
const std::string& serial_lost_why(const SerialPort* h) { return h->lost_why; }
void serial_stop(SerialPort*) {}
std::string serial_device_path(const char* name) { return name; }

}  // namespace quillan::detail
