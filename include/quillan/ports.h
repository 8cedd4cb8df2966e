// The serial ports present, and a port picked by the identity of its USB
// adapter instead of its name: usb:VID:PID, usb:VID:PID:SERIAL, usb-serial:SERIAL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillan/export.h"
#include "quillan/result.h"

namespace QUILLAN_API quillan {

struct PortInfo {
    std::string path;          // what a session opens: /dev/ttyUSB0, COM3
    std::string name;          // short name: ttyUSB0, COM3
    std::string driver;        // kernel driver or Windows service, empty if unknown
    bool usb = false;          // the fields below are set only for USB adapters
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string serial;        // USB serial number string, empty if the device has none
    std::string manufacturer;
    std::string product;
};

// Every serial port of the machine, in name order (ttyS2 before ttyS10).
std::vector<PortInfo> list_ports();

// Name order that puts numbers in numeric order.
bool port_name_less(const std::string& a, const std::string& b);

struct PortSelector {
    bool by_id = false;      // VID and PID given
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    bool by_serial = false;  // serial number given
    std::string serial;
};

// Whether `name` is written as a selector (begins with usb: or usb-serial:).
bool is_port_selector(const std::string& name);
// Parses a selector; false when it is one in form but malformed (VID and PID
// are 1 to 4 hex digits, a serial number is not empty).
bool parse_port_selector(const std::string& name, PortSelector& out);
// Whether the port is the adapter the selector names. Serial numbers compare exactly.
bool port_matches(const PortSelector& s, const PortInfo& p);
std::vector<PortInfo> matching_ports(const PortSelector& s, const std::vector<PortInfo>& ports);

// The path of the one port among `ports` that `selector` names: invalid_argument
// for a malformed selector or one that several ports match, port_not_found
// when none does. The message says which, and names the candidates.
Result<std::string> find_port(const std::string& selector, const std::vector<PortInfo>& ports);

}  // namespace quillan
