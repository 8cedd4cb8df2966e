/*
 * Prints the port table and resolves a selector to a single port path. Both write a USB adapter's
 * ids through usb_id, so what the table shows can be typed back as a selector. When the match is
 * not unique, select_port lists candidates in selector form: the present USB ports if nothing
 * matched, else the ports that did.
 */
#include "app/port_report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "app/console_out.h"
#include "quillan/ports.h"

using quillan::PortInfo;
using quillan::PortSelector;

namespace {

std::string usb_id(const PortInfo& p)
{
    // Room for nine characters and the terminator: ids 0x12 and 0xab give "0012:00ab".
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(p.vendor_id),
                  static_cast<unsigned>(p.product_id));
    return text;
}

// The selector that picks this adapter and no other of its kind.
std::string selector_of(const PortInfo& p)
{
    // An adapter with serial number S1 gives "usb:0012:00ab:S1"; one without a serial number is
    // offered by its ids alone.
    return "usb:" + usb_id(p) + (p.serial.empty() ? "" : ":" + p.serial);
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

std::string candidates(const std::vector<PortInfo>& ports)
{
    std::string text;
    for (const PortInfo& p : ports)
        appendf(text, "  %s  %s%s%s\n", p.path.c_str(), selector_of(p).c_str(), p.product.empty() ? "" : "  ",
                p.product.c_str());
    return text;
}

}  // namespace

void print_port_list(const std::vector<PortInfo>& ports)
{
    if (ports.empty()) {
        std::printf("No serial port found.\n");
        return;
    }
    using Row = std::array<std::string, 6>;
    std::vector<Row> rows = {{"PORT", "DRIVER", "VID:PID", "SERIAL", "MANUFACTURER", "PRODUCT"}};
    for (const PortInfo& p : ports) {
        // A port that is not USB shows "-" in all four USB columns, whatever its fields hold.
        rows.push_back({p.path, or_dash(p.driver), p.usb ? usb_id(p) : "-", p.usb ? or_dash(p.serial) : "-",
                        p.usb ? or_dash(p.manufacturer) : "-", p.usb ? or_dash(p.product) : "-"});
    }
    // The heading row is measured too, so a column is at least as wide as its heading.
    std::array<size_t, 6> width{};
    for (const Row& r : rows)
        for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    for (const Row& r : rows) {
        std::string line;
        // The last column is left unpadded, so lines carry no padding at the end. In a column 6
        // wide, a cell of 4 characters gets 6 - 4 + 2 = 4 spaces; the subtraction cannot wrap, as
        // the width is the largest size in these same rows.
        for (size_t i = 0; i + 1 < r.size(); ++i) line += r[i] + std::string(width[i] - r[i].size() + 2, ' ');
        line += r.back();
        std::printf("%s\n", line.c_str());
    }
}

bool select_port(const char* selector, const std::vector<PortInfo>& ports, std::string& path, ConsoleOut& console)
{
    PortSelector s;
    parse_port_selector(selector, s);  // checked with the command line
    const std::vector<PortInfo> found = matching_ports(s, ports);
    // The caller's path is changed only on this branch; with no match or several it keeps its old
    // value.
    if (found.size() == 1) {
        path = found.front().path;
        return true;
    }
    std::string first;
    std::string list;
    if (found.empty()) {
        std::vector<PortInfo> usb;
        std::copy_if(ports.begin(), ports.end(), std::back_inserter(usb), [](const PortInfo& p) { return p.usb; });
        if (usb.empty()) {
            first = formatted("No serial port matches %s, and no USB serial port is present", selector);
        } else {
            first = formatted("No serial port matches %s; the USB serial ports present:", selector);
            list = candidates(usb);
        }
    } else {
        first = formatted("%u serial ports match %s; pick one by its serial number:",
                          static_cast<unsigned>(found.size()), selector);
        list = candidates(found);
    }
    console.err(first + "\n" + list);
    // The failure line leaves the candidates out, so that the reason stays a single line.
    console.failure(found.empty() ? formatted("No serial port matches %s", selector)
                                  : formatted("%u serial ports match %s", static_cast<unsigned>(found.size()), selector));
    return false;
}
