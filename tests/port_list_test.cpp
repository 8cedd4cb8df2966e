// The port listing read from a sysfs tree made in a scratch directory, the
// selectors that pick a port by identity, and who holds a busy port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/open_diagnosis.h"
#include "host/port_list.h"
#include "tests/fixtures/process.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace fs = std::filesystem;
using namespace quillan;

namespace {

// A sysfs tree as the kernel lays it out: class/tty/NAME links to the tty's
// directory under devices/, whose `device` link leads to the device a driver serves.
class FakeSysfs {
public:
    const std::string& root() const { return dir_.path(); }

    // Writes one attribute file, making its directories first. The text ends in a newline, as
    // sysfs attributes do, so the reader has to strip it for the expected strings to match.
    void attr(const std::string& path, const std::string& text)
    {
        fs::create_directories(fs::path(root()) / fs::path(path).parent_path());
        std::ofstream(root() + "/" + path) << text << "\n";
    }
    // Makes a directory link at `from` that leads to `to`, both given relative to the root.
    // Missing directories on both sides are made, so a test may link to a device before describing
    // it. A second link at the same place throws.
    void link(const std::string& from, const std::string& to)
    {
        fs::create_directories(fs::path(root()) / fs::path(from).parent_path());
        fs::create_directories(fs::path(root()) / to);
        // The link is relative, as in the real sysfs: class/tty/ttyS1 leads to
        // ../../devices/pnp0/00:05/tty/ttyS1.
        fs::create_directory_symlink(fs::relative(fs::path(root()) / to, fs::path(root()) / fs::path(from).parent_path()),
                                     fs::path(root()) / from);
    }
    // A tty: class entry, its directory, and its device (none for virtual ones).
    void tty(const std::string& name, const std::string& tty_dir, const std::string& device)
    {
        fs::create_directories(fs::path(root()) / tty_dir);
        link("class/tty/" + name, tty_dir);
        // An empty device leaves the link out, which is what marks a tty as virtual here.
        if (!device.empty()) link(tty_dir + "/device", device);
    }
    // The driver's name is not stored in a file: it is the last part of the path the `driver` link
    // leads to.
    void driver(const std::string& device, const std::string& bus, const std::string& name)
    {
        link(device + "/driver", "bus/" + bus + "/drivers/" + name);
    }
    // An empty serial, maker or product leaves its file out, like a device without that string.
    // The two ids are always written, as hex text.
    void usb_device(const std::string& dir, const std::string& vid, const std::string& pid, const std::string& serial,
                    const std::string& maker, const std::string& product)
    {
        attr(dir + "/idVendor", vid);
        attr(dir + "/idProduct", pid);
        if (!serial.empty()) attr(dir + "/serial", serial);
        if (!maker.empty()) attr(dir + "/manufacturer", maker);
        if (!product.empty()) attr(dir + "/product", product);
    }

private:
    TempDir dir_;
};

// Turns a port into one line, so that a whole listing can be compared at once and a failure is
// readable. Ids come out as four lower-case hex digits, and the USB part appears only for USB
// ports.
std::string describe(const PortInfo& p)
{
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", static_cast<unsigned>(p.vendor_id), static_cast<unsigned>(p.product_id));
    return p.path + " " + p.name + " driver=" + p.driver +
           (p.usb ? std::string(" usb=") + id + " serial=" + p.serial + " maker=" + p.manufacturer +
                        " product=" + p.product
                  : "");
}

}  // namespace

TEST(PortList, ReadsTtysDriversAndUsbIdentityFromSysfs)
{
    FakeSysfs sys;
    // A virtual console and the tty class's own entries have no device.
    sys.tty("tty0", "devices/virtual/tty/tty0", "");
    sys.tty("ptmx", "devices/virtual/tty/ptmx", "");
    // A 16550 found through the firmware tables, and an 8250 slot without a UART.
    sys.tty("ttyS1", "devices/pnp0/00:05/tty/ttyS1", "devices/pnp0/00:05");
    // Type 4 stands against the 0 given to ttyS3 below: ttyS1 is listed, while ttyS3 is left out
    // although it has a device and a driver.
    sys.attr("devices/pnp0/00:05/tty/ttyS1/type", "4");
    sys.driver("devices/pnp0/00:05", "pnp", "serial");
    sys.tty("ttyS3", "devices/platform/serial8250/tty/ttyS3", "devices/platform/serial8250");
    sys.attr("devices/platform/serial8250/tty/ttyS3/type", "0");
    // Also the driver expected for ttyS0 further down, whose device lies two levels below this
    // one.
    sys.driver("devices/platform/serial8250", "platform", "serial8250");
    // Newer kernels: the serial core's port and controller devices in between.
    const std::string base = "devices/platform/serial8250/serial8250:0/serial8250:0.0";
    sys.tty("ttyS0", base + "/tty/ttyS0", base);
    sys.attr(base + "/tty/ttyS0/type", "4");
    sys.link(base + "/subsystem", "bus/serial-base");
    sys.link("devices/platform/serial8250/serial8250:0/subsystem", "bus/serial-base");
    // This driver link is a decoy: the listing must pass over devices on the serial-base bus and
    // climb to the platform device, so ttyS0 reports serial8250 and not "port".
    sys.driver(base, "serial-base", "port");
    // Two adapters of one kind, one without a serial number string.
    const std::string usb1 = "devices/pci0000:00/0000:00:04.0/usb1/1-1";
    sys.usb_device(usb1, "0403", "6001", "QA0001", "QEMU", "QEMU USB SERIAL");
    // The ids belong to the USB device 1-1, two levels above the tty's own device 1-1:1.0/ttyUSB0,
    // so the listing has to climb to find them.
    sys.tty("ttyUSB0", usb1 + "/1-1:1.0/ttyUSB0/tty/ttyUSB0", usb1 + "/1-1:1.0/ttyUSB0");
    sys.driver(usb1 + "/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    const std::string usb2 = "devices/pci0000:00/0000:00:04.0/usb1/1-2";
    sys.usb_device(usb2, "0403", "6001", "", "", "");
    sys.tty("ttyUSB1", usb2 + "/1-2:1.0/ttyUSB1/tty/ttyUSB1", usb2 + "/1-2:1.0/ttyUSB1");
    sys.driver(usb2 + "/1-2:1.0/ttyUSB1", "usb-serial", "ftdi_sio");
    // A CDC ACM device: the tty's device is the USB interface itself.
    const std::string usb3 = "devices/pci0000:00/0000:00:04.0/usb1/1-3";
    sys.usb_device(usb3, "2E8A", "000a", "E6614C311B7E6A38", "Maker Co", "Board: CDC");
    sys.tty("ttyACM10", usb3 + "/1-3:1.0/tty/ttyACM10", usb3 + "/1-3:1.0");
    sys.driver(usb3 + "/1-3:1.0", "usb", "cdc_acm");
    // A second interface of the same device, without a driver link. It is still listed, with an
    // empty driver and the ids and strings it shares with ttyACM10.
    sys.tty("ttyACM2", usb3 + "/1-3:1.2/tty/ttyACM2", usb3 + "/1-3:1.2");

    std::vector<std::string> got;
    for (const PortInfo& p : list_ports_in_sysfs(sys.root(), "/dev")) got.push_back(describe(p));
    // Sorted by name with numbers compared as numbers, so ttyACM2 comes before ttyACM10. The
    // entries tty0, ptmx and ttyS3 are absent.
    const std::vector<std::string> expected = {
        "/dev/ttyACM2 ttyACM2 driver= usb=2e8a:000a serial=E6614C311B7E6A38 maker=Maker Co product=Board: CDC",
        "/dev/ttyACM10 ttyACM10 driver=cdc_acm usb=2e8a:000a serial=E6614C311B7E6A38 maker=Maker Co product=Board: CDC",
        "/dev/ttyS0 ttyS0 driver=serial8250",
        "/dev/ttyS1 ttyS1 driver=serial",
        "/dev/ttyUSB0 ttyUSB0 driver=ftdi_sio usb=0403:6001 serial=QA0001 maker=QEMU product=QEMU USB SERIAL",
        "/dev/ttyUSB1 ttyUSB1 driver=ftdi_sio usb=0403:6001 serial= maker= product=",
    };
    EXPECT_EQ(got, expected);

    // A missing sysfs tree gives an empty list, not a failure.
    EXPECT_TRUE(list_ports_in_sysfs(sys.root() + "/missing", "/dev").empty());
}

TEST(PortList, NamesInNumericOrder)
{
    // Digits compare by value, so ttyS01 comes before ttyS2 (1 < 2), and a name that is the start
    // of another comes first. Each pair is checked in both directions.
    const std::vector<std::pair<std::string, std::string>> less = {
        {"ttyS2", "ttyS10"}, {"ttyS9", "ttyUSB0"}, {"ttyACM0", "ttyS0"}, {"COM2", "COM10"},
        {"ttyS1", "ttyS1a"}, {"ttyS01", "ttyS2"}, {"tty", "ttyS0"},
    };
    for (const auto& [a, b] : less) {
        EXPECT_TRUE(port_name_less(a, b)) << a << " < " << b;
        EXPECT_FALSE(port_name_less(b, a)) << b << " < " << a;
    }
    // A name is not less than itself, which a comparison used for sorting must guarantee.
    EXPECT_FALSE(port_name_less("ttyS3", "ttyS3"));
}

TEST(PortSelector, ParsesWhatItNames)
{
    struct Case {
        const char* text;
        bool is_selector;
        bool valid;
        std::string parsed;  // by_id vid pid by_serial serial
    };
    // Ids take one to four hex digits: 403 means 0403, but 04031 is rejected. Everything after the
    // third colon is the serial number, so "A:B" keeps its colon.
    const Case cases[] = {
        {"usb:0403:6001", true, true, "id 0403:6001"},
        {"usb:403:6001", true, true, "id 0403:6001"},
        {"usb:0403:60AF:FT1", true, true, "id 0403:60af serial FT1"},
        {"usb:0403:6001:A:B", true, true, "id 0403:6001 serial A:B"},
        {"usb-serial:QA0002", true, true, "serial QA0002"},
        {"usb:0403", true, false, ""},
        {"usb:0403:", true, false, ""},
        {"usb::6001", true, false, ""},
        {"usb:04031:6001", true, false, ""},
        {"usb:04g3:6001", true, false, ""},
        {"usb:0403:6001:", true, false, ""},
        {"usb-serial:", true, false, ""},
        {"usb:", true, false, ""},
        {"ttyUSB0", false, false, ""},
        {"/dev/usb:0403:6001", false, false, ""},
        {"COM3", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The prefix alone decides this, so "usb:0403" counts as a selector although it does not
        // parse. That lets a caller report a bad selector instead of taking it for a port name.
        EXPECT_EQ(is_port_selector(c.text), c.is_selector);
        PortSelector s;
        ASSERT_EQ(parse_port_selector(c.text, s), c.valid);
        if (!c.valid) continue;
        char id[16];
        std::snprintf(id, sizeof id, "%04x:%04x", static_cast<unsigned>(s.vendor_id), static_cast<unsigned>(s.product_id));
        // Only the parts the selector asks for are written, so the by_id and by_serial flags are
        // checked along with the values.
        std::string parsed = s.by_id ? std::string("id ") + id : "";
        if (s.by_serial) parsed += (parsed.empty() ? "" : " ") + std::string("serial ") + s.serial;
        EXPECT_EQ(parsed, c.parsed);
    }
}

TEST(PortSelector, MatchesByIdentity)
{
    // Makes a USB port with just the fields used for matching and for naming the result; the rest
    // keep their defaults.
    auto usb = [](const char* name, uint16_t vid, uint16_t pid, const char* serial) {
        PortInfo p;
        p.name = name;
        p.path = std::string("/dev/") + name;
        p.usb = true;
        p.vendor_id = vid;
        p.product_id = pid;
        p.serial = serial;
        return p;
    };
    PortInfo uart;
    uart.name = "ttyS1";
    uart.path = "/dev/ttyS1";
    const std::vector<PortInfo> ports = {uart, usb("ttyUSB0", 0x0403, 0x6001, "QA0001"),
                                         usb("ttyUSB1", 0x0403, 0x6001, "QA0002"), usb("ttyUSB2", 0x0403, 0x6015, ""),
                                         usb("ttyACM0", 0x2e8a, 0x000a, "qa0001")};
    // An id can match several ports, and all of them come back in list order. When a serial number
    // is given too, both must fit: 0403:6015 with QA0001 finds nothing, since the port with that
    // id has no serial number.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"usb:0403:6001", "ttyUSB0 ttyUSB1"},
        {"usb:0403:6001:QA0002", "ttyUSB1"},
        {"usb:0403:6001:qa0002", ""},          // serial numbers compare exactly
        {"usb:0403:6015", "ttyUSB2"},
        {"usb:0403:6015:QA0001", ""},
        {"usb:2E8A:A", "ttyACM0"},
        {"usb-serial:QA0001", "ttyUSB0"},
        {"usb-serial:qa0001", "ttyACM0"},
        {"usb:1234:5678", ""},
    };
    for (const auto& [text, expected] : cases) {
        PortSelector s;
        ASSERT_TRUE(parse_port_selector(text, s)) << text;
        std::string got;
        for (const PortInfo& p : matching_ports(s, ports)) got += (got.empty() ? "" : " ") + p.name;
        EXPECT_EQ(got, expected) << text;
    }
}

// The lock table names the program that holds a port; waiters and other
// files' locks do not count.
TEST(PortHolders, FromTheLockTable)
{
    TempDir dir;
    const std::string device = dir.file("device");
    // The file has to exist before stat(), because the lock table identifies a file by device and
    // inode, not by path.
    write_file(device, {});
    struct stat st{};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    const std::string proc = dir.file("proc");
    fs::create_directories(proc + "/4242");
    fs::create_directories(proc + "/77");
    std::ofstream(proc + "/4242/comm") << "minicom\n";
    // Process 77 has a name as well, so its absence from the result comes from the lock lines and
    // not from a missing comm file.
    std::ofstream(proc + "/77/comm") << "other\n";
    char where[64];
    // The form used in /proc/locks: major and minor device numbers in hex, then the inode in
    // decimal.
    std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    char other[64];
    // The same file system but the next inode, so a match on the device numbers alone would be
    // caught.
    std::snprintf(other, sizeof other, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino + 1));
    // Only the third line counts. The first is a POSIX lock, the second belongs to another file,
    // the one with "->" is waiting for the lock, and the last is held by this test process itself.
    std::ofstream(proc + "/locks") << "1: POSIX  ADVISORY  WRITE 77 " << where << " 0 EOF\n"
                                   << "2: FLOCK  ADVISORY  WRITE 77 " << other << " 0 EOF\n"
                                   << "3: FLOCK  ADVISORY  WRITE 4242 " << where << " 0 EOF\n"
                                   << "3: -> FLOCK  ADVISORY  WRITE 77 " << where << " 0 EOF\n"
                                   << "4: FLOCK  ADVISORY  WRITE " << getpid() << " " << where << " 0 EOF\n";
    const std::vector<PortHolder> holders = port_holders(device, proc);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, 4242);
    // Read from the comm file under the scratch proc directory, without its newline.
    EXPECT_EQ(holders[0].name, "minicom");
}
