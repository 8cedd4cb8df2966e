// Windows port listing: the Ports device class through SetupAPI, with the
// USB identity from the device instance path; then any COM name that only
// the SERIALCOMM registry key knows (ports without a Plug and Play device).
#include <windows.h>
// windows.h first
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/port_list.h"

namespace quillan {

namespace {

std::string registry_property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD property)
{
    char buf[512] = {0};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &dev, property, &type, reinterpret_cast<BYTE*>(buf), sizeof buf - 1,
                                           nullptr))
        return {};
    return buf;  // a multi-string ends at its first string
}

std::string port_name_of(HDEVINFO set, SP_DEVINFO_DATA& dev)
{
    HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    char buf[64] = {0};
    DWORD size = sizeof buf - 1;
    DWORD type = 0;
    const bool ok = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
                        ERROR_SUCCESS &&
                    type == REG_SZ;
    RegCloseKey(key);
    return ok ? std::string(buf) : std::string();
}

// VID_xxxx and PID_xxxx of a hardware or instance id, and the serial number
// an instance path ends in: USB\VID_0403&PID_6001\A1B2C3 or
// FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000.
void read_usb_identity(const std::string& instance, PortInfo& p)
{
    const size_t v = instance.find("VID_");
    const size_t d = instance.find("PID_");
    if (v == std::string::npos || d == std::string::npos) return;
    char* end = nullptr;
    const unsigned long vid = std::strtoul(instance.c_str() + v + 4, &end, 16);
    if (end != instance.c_str() + v + 8) return;
    const unsigned long pid = std::strtoul(instance.c_str() + d + 4, &end, 16);
    if (end != instance.c_str() + d + 8) return;
    p.usb = true;
    p.vendor_id = static_cast<uint16_t>(vid);
    p.product_id = static_cast<uint16_t>(pid);
    std::string rest = instance.substr(d + 8);
    if (instance.rfind("USB\\", 0) == 0) {
        // The last path part is the serial number, unless Windows made one up (it holds '&').
        if (!rest.empty() && rest[0] == '\\' && rest.find('&') == std::string::npos) p.serial = rest.substr(1);
    } else if (!rest.empty() && rest[0] == '+') {
        const size_t slash = rest.find('\\');
        p.serial = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        // FTDI's bus driver appends the channel letter to the chip's serial number.
        if (p.serial.size() > 1) p.serial.pop_back();
    }
}

void add_setupapi_ports(std::vector<PortInfo>& ports)
{
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        PortInfo p;
        p.name = port_name_of(set, dev);
        if (p.name.rfind("COM", 0) != 0) continue;  // LPT ports share the class
        p.path = p.name;
        p.driver = registry_property(set, dev, SPDRP_SERVICE);
        char instance[512] = {0};
        if (SetupDiGetDeviceInstanceIdA(set, &dev, instance, sizeof instance - 1, nullptr)) {
            read_usb_identity(instance, p);
            if (!p.usb) read_usb_identity(registry_property(set, dev, SPDRP_HARDWAREID), p);
        }
        if (p.usb) {
            p.manufacturer = registry_property(set, dev, SPDRP_MFG);
            p.product = registry_property(set, dev, SPDRP_DEVICEDESC);
        }
        ports.push_back(std::move(p));
    }
    SetupDiDestroyDeviceInfoList(set);
}

void add_serialcomm_ports(std::vector<PortInfo>& ports)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        char device[256] = {0};
        char name[64] = {0};
        DWORD device_size = sizeof device - 1;
        DWORD name_size = sizeof name - 1;
        DWORD type = 0;
        const LONG r = RegEnumValueA(key, i, device, &device_size, nullptr, &type, reinterpret_cast<BYTE*>(name),
                                     &name_size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        const std::string com = name;
        if (std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.name == com; })) continue;
        PortInfo p;
        p.name = com;
        p.path = com;
        // \Device\Serial0, \Device\VCP0: the driver's device name without its number.
        std::string dev = device;
        const size_t slash = dev.rfind('\\');
        if (slash != std::string::npos) dev = dev.substr(slash + 1);
        while (!dev.empty() && dev.back() >= '0' && dev.back() <= '9') dev.pop_back();
        p.driver = dev;
        ports.push_back(std::move(p));
    }
    RegCloseKey(key);
}

}  // namespace

std::vector<PortInfo> list_ports()
{
    std::vector<PortInfo> ports;
    add_setupapi_ports(ports);
    add_serialcomm_ports(ports);
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return port_name_less(a.name, b.name); });
    return ports;
}

std::vector<PortInfo> list_ports_in_sysfs(const std::string&, const std::string&) { return {}; }

}  // namespace quillan
