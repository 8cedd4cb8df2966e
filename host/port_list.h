// The serial ports present, found by what is plugged in: one record per port,
// plain data that a console or a machine-readable sink can print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PortInfo {
    std::string path;          // what -p takes: /dev/ttyUSB0, COM3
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

// Linux: the ports that `sys_root` (normally /sys) shows under class/tty,
// with paths under `dev_dir` (normally /dev). Ports with no device behind
// them (virtual consoles, ptys, 8250 slots without a UART) are left out.
std::vector<PortInfo> list_ports_in_sysfs(const std::string& sys_root, const std::string& dev_dir);

// Name order that puts numbers in numeric order.
bool port_name_less(const std::string& a, const std::string& b);
