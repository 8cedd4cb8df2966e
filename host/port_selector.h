// A port picked by the identity of its USB adapter instead of its name:
// usb:VID:PID, usb:VID:PID:SERIAL, usb-serial:SERIAL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/port_list.h"

struct PortSelector {
    bool by_id = false;      // VID and PID given
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    bool by_serial = false;  // serial number given
    std::string serial;
};

// Whether `name` is written as a selector (begins with usb: or usb-serial:).
bool is_port_selector(const char* name);
// Parses a selector; false when it is one in form but malformed (VID and PID
// are 1 to 4 hex digits, a serial number is not empty).
bool parse_port_selector(const char* name, PortSelector& out);
// Whether the port is the adapter the selector names. Serial numbers compare exactly.
bool port_matches(const PortSelector& s, const PortInfo& p);
std::vector<PortInfo> matching_ports(const PortSelector& s, const std::vector<PortInfo>& ports);
