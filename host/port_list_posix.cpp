// Linux port listing from sysfs: every tty with a device behind it, and for
// USB adapters the identity of the USB device above it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/port_list.h"

namespace quillan {

namespace fs = std::filesystem;

namespace {

// One sysfs attribute: its first line, empty when it cannot be read.
std::string attribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool hex16(const std::string& text, uint16_t& out)
{
    if (text.empty() || text.size() > 4) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// The USB device (the directory with idVendor) at or above `dir`, below `root`.
void read_usb_identity(const fs::path& root, fs::path dir, PortInfo& p)
{
    std::error_code ec;
    for (; !dir.empty() && dir != root && dir != dir.parent_path(); dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        if (!hex16(attribute(dir / "idVendor"), p.vendor_id) || !hex16(attribute(dir / "idProduct"), p.product_id))
            return;
        p.usb = true;
        p.serial = attribute(dir / "serial");
        p.manufacturer = attribute(dir / "manufacturer");
        p.product = attribute(dir / "product");
        return;
    }
}

}  // namespace

std::vector<PortInfo> list_ports_in_sysfs(const std::string& sys_root, const std::string& dev_dir)
{
    std::vector<PortInfo> ports;
    std::error_code ec;
    const fs::path root = fs::canonical(sys_root, ec);
    if (ec) return ports;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "class" / "tty", ec)) {
        const fs::path cls = entry.path();
        std::error_code e;
        // Virtual consoles and ptys have no device; nor has the tty class itself.
        fs::path device = fs::canonical(cls / "device", e);
        if (e) continue;
        // Newer kernels put the serial core's own port and controller devices
        // between the tty and the device its driver serves.
        while (fs::read_symlink(device / "subsystem", e).filename() == "serial-base" && !e)
            device = device.parent_path();
        // The serial core names the UART it found; 0 is an 8250 slot with none.
        if (fs::exists(cls / "type", e) && attribute(cls / "type") == "0") continue;
        PortInfo p;
        p.name = cls.filename().string();
        p.path = dev_dir + "/" + p.name;
        const fs::path driver = fs::read_symlink(device / "driver", e);
        if (!e) p.driver = driver.filename().string();
        read_usb_identity(root, device, p);
        ports.push_back(std::move(p));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return port_name_less(a.name, b.name); });
    return ports;
}

std::vector<PortInfo> list_ports() { return list_ports_in_sysfs("/sys", "/dev"); }

}  // namespace quillan
