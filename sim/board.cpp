/*
 * Simulates a board that answers framed requests. board_handle classifies a request, counts it and
 * carries it out on the flash, then leaves the reply in b.reply and returns a ReplyPlan that says
 * how it is to go out. Fault and busy rules, parsed from text here, are matched against the
 * counts, so counting has to come before matching. A reboot is only planned, in plan.next:
 * board_handle leaves b.state as it is.
 */
#include "sim/board.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by RequestKind, so the order must follow the enum. The array's size does not catch a
// forgotten name: it would be a null pointer at the end.
constexpr std::array<const char*, KIND_COUNT> KIND_NAMES = {
    "version", "read", "write", "signature", "erase", "run-app", "run-boot", "other", "any",
};
constexpr std::array<const char*, FAULT_TYPES> FAULT_NAMES = {"drop", "bad-crc", "garbage", "wrong-cmd", "lost"};

void start_reply(Board& b, const FrameBuffer& request, uint16_t length)
{
    b.reply[FRAME_START] = FRAME_START_BYTE;
    // The two station bytes swap places, so that the reply is addressed to the request's sender.
    b.reply[FRAME_STATION_A] = request[FRAME_STATION_B];
    b.reply[FRAME_STATION_B] = request[FRAME_STATION_A];
    b.reply.set_request(request[FRAME_CLASS], request[FRAME_CMD], length);
}

bool rule_matches(const Board& b, const FaultRule& r, RequestKind kind)
{
    if (r.kind != KIND_ANY && r.kind != kind) return false;
    // The counts already include the current request, so nth 2 matches the second of its kind. For
    // KIND_ANY the total of all requests is compared.
    return r.nth == 0 || r.nth == b.counts[r.kind];
}

// A memory write: address, then the bytes. False when the board does not
// store it (outside the flash, or not allowed in this state).
bool handle_write(Board& b, const FrameBuffer& request)
{
    const uint16_t len = request.length();
    // Without this test the subtraction below would wrap to a huge count for a request shorter
    // than its address.
    if (len < 4) return false;
    const uint32_t addr = get_be32(request.data());
    const uint32_t count = len - 4u;
    if (!flash_write_allowed(b.state == BoardState::app, addr, count)) return false;
    return flash_program(b.flash, addr, request.data() + 4, count);
}

}  // namespace

const char* kind_name(RequestKind kind) { return kind < KIND_COUNT ? KIND_NAMES[kind] : "other"; }

RequestKind kind_from_name(const std::string& name)
{
    for (uint8_t k = 0; k < KIND_COUNT; ++k)
        if (k != KIND_OTHER && name == KIND_NAMES[k]) return static_cast<RequestKind>(k);
    return KIND_COUNT;
}

const char* fault_name(FaultType fault) { return fault < FAULT_TYPES ? FAULT_NAMES[fault] : "?"; }

RequestKind classify_request(const FrameBuffer& r)
{
    const uint8_t cls = r[FRAME_CLASS], cmd = r[FRAME_CMD];
    if (cls == CLASS_READ && cmd == CMD_VERSION) return KIND_VERSION;
    if (cls == CLASS_READ && cmd == CMD_MEM_READ) return KIND_READ;
    // Length alone tells a signature from another write: four address bytes and four of data.
    if (cls == CLASS_WRITE && cmd == CMD_MEM_WRITE) return r.length() == 8 ? KIND_SIGNATURE : KIND_WRITE;
    if (cls == CLASS_EXEC && cmd == CMD_ERASE) return KIND_ERASE;
    if (cls == CLASS_EXEC && cmd == CMD_RUN_APP) return KIND_RUN_APP;
    if (cls == CLASS_EXEC && cmd == CMD_RUN_BOOT) return KIND_RUN_BOOT;
    return KIND_OTHER;
}

bool request_address(const FrameBuffer& r, uint32_t& addr)
{
    switch (classify_request(r)) {
    case KIND_READ:
        // A read has one byte ahead of its address, hence the offset of 1 and the minimum of 5.
        if (r.length() < 5) return false;
        addr = get_be32(r.data() + 1);
        return true;
    case KIND_WRITE:
    case KIND_SIGNATURE:
    case KIND_ERASE:
        if (r.length() < 4) return false;
        addr = get_be32(r.data());
        return true;
    default:
        return false;
    }
}

bool parse_fault_rule(FaultType fault, const std::string& text, FaultRule& out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const RequestKind kind = kind_from_name(text.substr(0, colon));
    if (kind == KIND_COUNT) return false;
    const std::string n = text.substr(colon + 1);
    uint32_t nth = 0;
    if (n != "*") {
        // Nine digits at most, so the value fits in 32 bits. "read:3" gives KIND_READ with nth 3.
        if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        nth = static_cast<uint32_t>(std::strtoul(n.c_str(), nullptr, 10));
        // Within a rule 0 means every request, and "*" is the way to ask for that, so a typed 0 is
        // refused.
        if (nth == 0) return false;
    }
    out = {fault, kind, nth};
    return true;
}

bool parse_busy_rule(const std::string& text, BusyRule& out)
{
    const size_t eq = text.rfind('=');
    FaultRule rule{};
    // The part before "=" has the form of a fault rule, so its parser is reused; FAULT_DROP is a
    // filler that is not kept. "version:2=500" gives KIND_VERSION, nth 2, 500 ms.
    if (eq == std::string::npos || !parse_fault_rule(FAULT_DROP, text.substr(0, eq), rule)) return false;
    const std::string ms = text.substr(eq + 1);
    if (ms.empty() || ms.size() > 6 || !std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = {rule.kind, rule.nth, static_cast<uint32_t>(std::strtoul(ms.c_str(), nullptr, 10))};
    return true;
}

void board_init(Board& b, const BoardConfig& cfg)
{
    b.cfg = cfg;
    b.state = cfg.state;
    // Rules count from the start again, while the flash and the reply buffer stay as they were.
    std::fill(std::begin(b.counts), std::end(b.counts), 0u);
}

ReplyPlan board_handle(Board& b, const FrameBuffer& request)
{
    ReplyPlan plan;
    plan.kind = classify_request(request);
    ++b.counts[plan.kind];
    ++b.counts[KIND_ANY];
    start_reply(b, request, 0);
    // Lost rules come before the request is carried out, because a request lost on the line must
    // not touch the flash. It still counts towards the rules' numbers.
    for (const FaultRule& r : b.cfg.faults)
        if (r.fault == FAULT_LOST && rule_matches(b, r, plan.kind)) {
            plan.answer = false;
            return plan;
        }

    uint32_t addr = 0;
    switch (plan.kind) {
    case KIND_VERSION: {
        const std::string& text = b.state == BoardState::boot ? b.cfg.boot_version : b.cfg.app_version;
        // A longer text is cut, so the reply holds at most 101 bytes with its zero.
        const size_t n = std::min<size_t>(text.size(), BOARD_TEXT_MAX);
        std::memcpy(b.reply.data(), text.data(), n);
        b.reply.data()[n] = 0;  // the length counts the terminating zero
        b.reply.set_length(static_cast<uint16_t>(n + 1));
        break;
    }
    case KIND_READ: {
        if (!request_address(request, addr)) {
            plan.answer = false;
            break;
        }
        flash_read(b.flash, addr, b.reply.data(), MEM_READ_SIZE);
        uint16_t len = MEM_READ_SIZE;
        // 0 is a valid short read and gives an empty reply; a negative value, or 128 and up,
        // leaves the full size.
        if (b.cfg.short_read >= 0 && static_cast<uint32_t>(b.cfg.short_read) < MEM_READ_SIZE) {
            len = static_cast<uint16_t>(b.cfg.short_read);
            plan.short_read = true;
        }
        b.reply.set_length(len);
        break;
    }
    case KIND_WRITE:
    case KIND_SIGNATURE:
        // A write the board does not store is not acknowledged, as with a bad
        // erase address: the master sees a failure instead of lost data.
        plan.answer = handle_write(b, request);
        // A write with an address and no data changes nothing, so no programming time is due.
        plan.programmed = plan.answer && request.length() > 4;
        break;
    case KIND_ERASE:
        // The address is read first: if the request is too short for one, flash_erase does not
        // run.
        plan.answer = request_address(request, addr) && flash_erase(b.flash, addr);
        break;
    case KIND_RUN_APP:
        plan.next = NEXT_REBOOT_APP;
        break;
    case KIND_RUN_BOOT:
        // With stay_app a running application still answers the request but does not reboot.
        if (!(b.cfg.stay_app && b.state == BoardState::app)) plan.next = NEXT_REBOOT_BOOT;
        break;
    default:
        break;  // unknown requests: an empty reply of the same command
    }

    for (const FaultRule& r : b.cfg.faults)
        if (rule_matches(b, r, plan.kind)) plan.faults[r.fault] = true;
    // Matching looks only at kind and nth, so the fault type passed is a filler. Matching busy
    // rules add up: 200 and 300 ms give 500.
    for (const BusyRule& r : b.cfg.busy)
        if (rule_matches(b, FaultRule{FAULT_DROP, r.kind, r.nth}, plan.kind)) plan.busy_ms += r.ms;
    // Comes after the request is carried out: with a dropped reply the flash may have changed
    // though the master hears nothing.
    if (b.cfg.silent || plan.faults[FAULT_DROP]) plan.answer = false;
    return plan;
}

void board_wrong_reply(const Board& b, FrameBuffer& out)
{
    // Works on a copy, so b.reply stays intact for the real reply. Flipping the top bit gives a
    // command that differs from the real one whatever its value.
    out = b.reply;
    out[FRAME_CMD] = static_cast<uint8_t>(b.reply[FRAME_CMD] ^ 0x80);
    out.set_length(0);
}

std::vector<uint8_t> board_garbage() { return {0x00, 0xFF, 0x55, 0xAA, 0x0D, 0x0A, 0x13, 0x11, 0x7E, 0x40}; }
