#include "host/port_selector.h"

#include <cctype>
#include <cstring>

namespace {

constexpr const char kUsbPrefix[] = "usb:";
constexpr const char kSerialPrefix[] = "usb-serial:";

bool parse_hex16(const std::string& text, uint16_t& out)
{
    if (text.empty() || text.size() > 4) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    out = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

bool is_port_selector(const char* name)
{
    return std::strncmp(name, kUsbPrefix, sizeof kUsbPrefix - 1) == 0 ||
           std::strncmp(name, kSerialPrefix, sizeof kSerialPrefix - 1) == 0;
}

bool parse_port_selector(const char* name, PortSelector& out)
{
    out = PortSelector{};
    if (std::strncmp(name, kSerialPrefix, sizeof kSerialPrefix - 1) == 0) {
        out.by_serial = true;
        out.serial = name + sizeof kSerialPrefix - 1;
        return !out.serial.empty();
    }
    if (std::strncmp(name, kUsbPrefix, sizeof kUsbPrefix - 1) != 0) return false;
    const std::string rest = name + sizeof kUsbPrefix - 1;
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    const size_t serial_colon = rest.find(':', colon + 1);
    const std::string pid = rest.substr(colon + 1, serial_colon == std::string::npos ? std::string::npos
                                                                                    : serial_colon - colon - 1);
    if (!parse_hex16(rest.substr(0, colon), out.vendor_id) || !parse_hex16(pid, out.product_id)) return false;
    out.by_id = true;
    if (serial_colon != std::string::npos) {
        // The rest is the serial number, colons and all.
        out.by_serial = true;
        out.serial = rest.substr(serial_colon + 1);
        if (out.serial.empty()) return false;
    }
    return true;
}

bool port_matches(const PortSelector& s, const PortInfo& p)
{
    if (!p.usb) return false;
    if (s.by_id && (p.vendor_id != s.vendor_id || p.product_id != s.product_id)) return false;
    if (s.by_serial && p.serial != s.serial) return false;
    return s.by_id || s.by_serial;
}

std::vector<PortInfo> matching_ports(const PortSelector& s, const std::vector<PortInfo>& ports)
{
    std::vector<PortInfo> found;
    for (const PortInfo& p : ports)
        if (port_matches(s, p)) found.push_back(p);
    return found;
}
