// The simulated board's answer to one request: what it does to its state and
// flash, the reply it builds, and which test faults shape how the reply goes out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/protocol.h"
#include "sim/flash.h"

using namespace quillan::detail;  // the library's internals, which these are written against

enum class BoardState : uint8_t { boot, app };

// What a request is, for counting faults and for the log.
enum RequestKind : uint8_t {
    KIND_VERSION,
    KIND_READ,
    KIND_WRITE,
    KIND_SIGNATURE,
    KIND_ERASE,
    KIND_RUN_APP,
    KIND_RUN_BOOT,
    KIND_OTHER,
    KIND_ANY,  // fault rules only: every request
    KIND_COUNT,
};
const char* kind_name(RequestKind kind);
// KIND_COUNT when the name is none of the rule kinds ("other" is not one).
RequestKind kind_from_name(const std::string& name);
RequestKind classify_request(const FrameBuffer& request);
// The address a request names, if it has one.
bool request_address(const FrameBuffer& request, uint32_t& addr);

// FAULT_LOST: the request never reached the board (lost on the line): not
// carried out, not answered.
enum FaultType : uint8_t { FAULT_DROP, FAULT_BAD_CRC, FAULT_GARBAGE, FAULT_WRONG_CMD, FAULT_LOST, FAULT_TYPES };
const char* fault_name(FaultType fault);

struct FaultRule {
    FaultType fault;
    RequestKind kind;
    uint32_t nth;  // 1-based count of requests of that kind; 0 = every one
};
// Parses "KIND:N" or "KIND:*"; false when malformed.
bool parse_fault_rule(FaultType fault, const std::string& text, FaultRule& out);

// The board is busy for `ms` before it answers the nth request of a kind; what
// arrives meanwhile waits on the line and is answered after it.
struct BusyRule {
    RequestKind kind;
    uint32_t nth;  // 1-based; 0 = every one
    uint32_t ms;
};
// Parses "KIND:N=MS"; false when malformed.
bool parse_busy_rule(const std::string& text, BusyRule& out);

struct BoardConfig {
    BoardState state = BoardState::boot;
    std::string boot_version = "BOOT 2.1";
    std::string app_version = "APP 1.0";
    bool stay_app = false;
    bool silent = false;
    int short_read = -1;  // < 0: full 128-byte memory reads
    std::vector<FaultRule> faults;
    std::vector<BusyRule> busy;
};

constexpr uint32_t MEM_READ_SIZE = 128;
constexpr uint32_t BOARD_TEXT_MAX = 100;  // longest version text an option may give

struct Board {
    BoardConfig cfg;
    Flash flash;
    BoardState state = BoardState::boot;
    uint32_t counts[KIND_COUNT] = {};
    FrameBuffer reply;  // keeps its own sequence number from one reply to the next
};

enum : uint8_t { NEXT_STAY, NEXT_REBOOT_APP, NEXT_REBOOT_BOOT };

struct ReplyPlan {
    RequestKind kind = KIND_OTHER;
    bool answer = true;              // false: the request gets no reply at all
    bool faults[FAULT_TYPES] = {};   // which faults shape the reply (drop already folded into answer)
    bool short_read = false;
    bool programmed = false;         // flash was written: the reply waits the programming time
    uint32_t busy_ms = 0;            // the board is busy this long before it answers
    uint8_t next = NEXT_STAY;        // after the reply: stay, or reboot into a state
};

void board_init(Board& b, const BoardConfig& cfg);
// Carries out one complete request and builds its reply in b.reply (header
// filled, CRC not yet appended).
ReplyPlan board_handle(Board& b, const FrameBuffer& request);
// Fills `out` with the reply that a wrong-command fault sends ahead of the real one.
void board_wrong_reply(const Board& b, FrameBuffer& out);
// Garbage a fault sends ahead of a reply: no start byte among it.
std::vector<uint8_t> board_garbage();
