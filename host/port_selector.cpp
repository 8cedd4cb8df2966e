// Ports picked by the identity of their USB adapter.
#include <cctype>
#include <cstdio>

#include "quillan/ports.h"

namespace quillan {

namespace {

// Arrays, not pointers: parse_port_selector takes sizeof minus 1 as the prefix length, which drops
// the terminator.
constexpr const char USB_PREFIX[] = "usb:";
constexpr const char SERIAL_PREFIX[] = "usb-serial:";

bool parse_hex16(const std::string& text, uint16_t& out)
{
    // Four digits at most keep v within 16 bits, so the cast at the end loses nothing. "403" runs
    // 4, 64, 1027, which is 0x0403.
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

bool is_port_selector(const std::string& name)
{
    return name.starts_with(USB_PREFIX) || name.starts_with(SERIAL_PREFIX);
}

bool parse_port_selector(const std::string& name, PortSelector& out)
{
    // Clears what an earlier parse left in out. A failed parse can still leave it partly filled,
    // so its fields count only when the result is true.
    out = PortSelector{};
    if (name.starts_with(SERIAL_PREFIX)) {
        out.by_serial = true;
        out.serial = name.substr(sizeof SERIAL_PREFIX - 1);
        return !out.serial.empty();
    }
    if (!name.starts_with(USB_PREFIX)) return false;
    const std::string rest(name.substr(sizeof USB_PREFIX - 1));
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    // For usb:0403:6001:A:B, rest is 0403:6001:A:B, the colons are found at 4 and 9, and pid is
    // the 4 characters from 5. Without a second colon pid runs to the end.
    const size_t serial_colon = rest.find(':', colon + 1);
    const std::string pid = rest.substr(colon + 1, serial_colon == std::string::npos ? std::string::npos
                                                                                    : serial_colon - colon - 1);
    if (!parse_hex16(rest.substr(0, colon), out.vendor_id) || !parse_hex16(pid, out.product_id)) return false;
    out.by_id = true;
    if (serial_colon != std::string::npos) {
        // The rest is the serial number, colons and all.
        out.by_serial = true;
        out.serial = rest.substr(serial_colon + 1);
        // A trailing colon, as in usb:0403:6001:, is refused instead of being read as a selector
        // without a serial number.
        if (out.serial.empty()) return false;
    }
    return true;
}

bool port_matches(const PortSelector& s, const PortInfo& p)
{
    if (!p.usb) return false;
    if (s.by_id && (p.vendor_id != s.vendor_id || p.product_id != s.product_id)) return false;
    if (s.by_serial && p.serial != s.serial) return false;
    // With neither flag set, as in a default PortSelector, nothing matches, rather than every USB
    // port.
    return s.by_id || s.by_serial;
}

std::vector<PortInfo> matching_ports(const PortSelector& s, const std::vector<PortInfo>& ports)
{
    std::vector<PortInfo> found;
    for (const PortInfo& p : ports)
        if (port_matches(s, p)) found.push_back(p);
    return found;
}

namespace {

std::string candidates(const std::vector<PortInfo>& ports)
{
    std::string text;
    for (const PortInfo& p : ports) {
        char id[16];
        // Two 16-bit values take nine characters and a terminator, so id has room. The text comes
        // out in selector form, such as COM3 (usb:0403:6001:A1), and can be given back as one.
        std::snprintf(id, sizeof id, "%04x:%04x", static_cast<unsigned>(p.vendor_id), static_cast<unsigned>(p.product_id));
        text += (text.empty() ? "" : ", ") + p.path + " (usb:" + id + (p.serial.empty() ? "" : ":" + p.serial) + ")";
    }
    return text;
}

}  // namespace

Result<std::string> find_port(const std::string& selector, const std::vector<PortInfo>& ports)
{
    const std::string& given = selector;
    PortSelector s;
    if (!parse_port_selector(selector, s))
        return make_error(Errc::invalid_argument,
                          given + " is not a port selector (usb:VID:PID, usb:VID:PID:SERIAL or usb-serial:SERIAL)");
    const std::vector<PortInfo> found = matching_ports(s, ports);
    // Only a single match gives a path. Several are an invalid argument that lists the matches, so
    // no port is picked by its place in the list.
    if (found.size() == 1) return found.front().path;
    if (!found.empty())
        return make_error(Errc::invalid_argument, std::to_string(found.size()) + " serial ports match " + given +
                                                      ": " + candidates(found));
    // Ports without a USB identity are left out of the hint, since port_matches refuses them for
    // every selector.
    std::vector<PortInfo> usb;
    for (const PortInfo& p : ports)
        if (p.usb) usb.push_back(p);
    if (usb.empty()) return make_error(Errc::port_not_found, "No serial port matches " + given + ", and no USB serial port is present");
    return make_error(Errc::port_not_found, "No serial port matches " + given + "; the USB serial ports present: " + candidates(usb));
}

}  // namespace quillan
