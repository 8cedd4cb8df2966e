// A session: one port, its receiver and the sink its operations report to.
// One call sends a request and waits for its reply.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quillan/events.h"
#include "quillan/port.h"
#include "quillan/result.h"

namespace quillan {

// Request classes and the commands of the protocol.
namespace cls {
constexpr uint8_t read = 1, write = 2, exec = 3;
}
namespace cmd {
constexpr uint8_t version = 0x02, mem_read = 0x04;  // class read
constexpr uint8_t mem_write = 0x02;                  // class write
constexpr uint8_t run_app = 0x06, run_boot = 0x07, erase = 0x09, bus_role = 0x19, file_create = 0x20,
                  file_write = 0x21, file_open = 0x23, file_read = 0x24, dir = 0x25, mac = 0x29,
                  file_crc = 0x2A, bus_disconnect = 0x30, file_remove = 0x38, failed = 0xFD;  // class exec
}  // namespace cmd

constexpr size_t max_payload = 502;

struct Request {
    uint8_t station = 0;  // the addressed station's byte (the frame's second station byte)
    uint8_t cls = 0;
    uint8_t command = 0;
    // The payload is head (up to 8 bytes, an address for instance) followed by data.
    std::array<uint8_t, 8> head{};
    uint8_t head_size = 0;
    std::span<const uint8_t> data{};
    std::chrono::milliseconds timeout{1000};
    int retries = 3;
    // A second command that also answers the request (a refusal such as cmd::failed).
    std::optional<uint8_t> also_accept{};
};

// A reply matched on class and command, with a copy of its data.
struct Reply {
    uint8_t cls = 0;
    uint8_t command = 0;
    std::vector<uint8_t> data;
};

struct SessionOptions {
    bool no_timeout = false;  // wait for every reply as long as it takes
};

class Session {
public:
    explicit Session(Port port, Reporter reporter = {}, SessionOptions options = {});
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    void report(const Event& e) const
    {
        if (reporter_) reporter_(e);
    }
    const Reporter& reporter() const { return reporter_; }
    const Port& port() const;

private:
    struct Core;  // the frame link and its port, defined inside the library
    std::unique_ptr<Core> core_;
    Reporter reporter_;
    friend Core& session_core(Session& session);
};

// Sends the request and waits for a reply with its class and command (or
// also_accept), repeating it after each time-out while retries last. When it
// took more than one attempt, a version query follows, and every reply ahead
// of its own is dropped as late (fence_unanswered when it gets none); a
// session's first file request is preceded by one too. line_busy: every
// attempt timed out while bytes kept coming, none of them the reply.
Result<Reply> transact(Session& session, const Request& request);

}  // namespace quillan
