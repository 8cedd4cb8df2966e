// Platform-neutral half of the serial module: the buffered reading, the
// settings text, the device path rules, the restore slots and the lost-device path.
#include "host/serial.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/interrupt.h"

namespace quillan::detail {

namespace {

// The order the command line lists them in: 256000 before 230400 on purpose.
constexpr std::array<uint32_t, 13> STANDARD_RATES = {
    1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 128000, 256000, 230400, 460800, 921600,
};

enum SlotState : uint8_t { SLOT_FREE, SLOT_FILLING, SLOT_ARMED };
std::array<std::atomic<uint8_t>, SERIAL_RESTORE_SLOTS> slot_states{};

// The interrupt handler's way to every armed slot.
void restore_armed_slots()
{
    for (size_t i = 0; i < slot_states.size(); ++i)
        if (slot_states[i].load() == SLOT_ARMED) serial_restore_slot(i);
}

}  // namespace

int serial_slot_claim()
{
    interrupt_add_restorer(restore_armed_slots);
    for (size_t i = 0; i < slot_states.size(); ++i) {
        uint8_t free = SLOT_FREE;
        if (slot_states[i].compare_exchange_strong(free, SLOT_FILLING)) return static_cast<int>(i);
    }
    return -1;
}

void serial_slot_arm(int slot)
{
    if (slot >= 0) slot_states[static_cast<size_t>(slot)].store(SLOT_ARMED);
}

void serial_slot_release(int slot)
{
    if (slot >= 0) slot_states[static_cast<size_t>(slot)].store(SLOT_FREE);
}

uint32_t serial_take(SerialPort* h, uint8_t* buffer, uint32_t count)
{
    if (!h || !serial_configured(h)) serial_precondition_failed();
    SerialRxBuffer& rx = serial_rx(h);
    uint32_t take = rx.end - rx.next;
    if (take > count) take = count;
    if (take > 0) std::memcpy(buffer, rx.bytes + rx.next, take);
    rx.next += take;
    return take;
}

void serial_drain(SerialPort* h)
{
    SerialRxBuffer& rx = serial_rx(h);
    rx.next = rx.end;
    // Not a read until nothing comes: bytes that keep coming would keep it
    // going. A gone device shows in the next wait.
    serial_discard_arrived(*h);
}

bool serial_settings_valid(uint32_t rate, const quillan::LineSettings& s)
{
    return rate != 0 && s.data_bits >= 5 && s.data_bits <= 8 && s.parity <= quillan::Parity::odd &&
           s.stop_bits <= quillan::StopBits::two;
}

std::string serial_settings_text(uint32_t rate, const quillan::LineSettings& s)
{
    static constexpr char PARITY_CODES[] = {'N', 'E', 'O'};
    if (!serial_settings_valid(rate, s)) return "INVALID";
    char text[32];
    std::snprintf(text, sizeof text, "%u %d%c%d", static_cast<unsigned>(rate), static_cast<int>(s.data_bits),
                  PARITY_CODES[static_cast<size_t>(s.parity)], s.stop_bits == quillan::StopBits::two ? 2 : 1);
    return text;
}

bool serial_rate_offered_ok(uint32_t asked, uint32_t offered)
{
    // A UART receiver samples mid-bit and tolerates a few per cent; where a
    // clock divisor can make a rate at all, it comes well within 3 % of it.
    const uint64_t diff = asked > offered ? asked - offered : offered - asked;
    return offered != 0 && diff * 100 <= static_cast<uint64_t>(asked) * 3;
}

bool serial_errno_means_lost(int err)
{
    // EIO: hung up, or the other end of a pty closed; ENXIO, ENODEV: the
    // driver has let go of the device. EAGAIN, EINTR and the like pass.
    return err == EIO || err == ENXIO || err == ENODEV;
}

void serial_device_lost(std::string& lost_why, const char* why)
{
    if (lost_why.empty()) lost_why = why;
}

std::string win32_device_path(const char* name)
{
    // Names such as COM10 live only in the device namespace.
    if (std::strlen(name) > 4 && name[0] != '\\') return std::string("\\\\.\\") + std::string(name).substr(0, 10);
    return name;
}

std::string posix_device_path(const char* name)
{
    if (name[0] == '/') return name;
    if (std::strncmp(name, "COM", 3) == 0 && name[3] >= '1' && name[3] <= '9') {
        char* end = nullptr;
        unsigned long n = std::strtoul(name + 3, &end, 10);
        if (*end == '\0' && n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return std::string("/dev/") + name;
}

void serial_precondition_failed() { std::abort(); }

}  // namespace quillan::detail

std::span<const uint32_t> quillan::standard_rates() { return quillan::detail::STANDARD_RATES; }
