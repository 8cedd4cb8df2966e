// A session: one port, its receiver and the sink its operations report to.
// One call sends a request and waits for its reply.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillan/export.h"
#include "quillan/link_figures.h"
#include "quillan/events.h"
#include "quillan/port.h"
#include "quillan/transport.h"
#include "quillan/result.h"

namespace QUILLAN_API quillan {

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
    // A second command that also answers the request (a refusal).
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
    // The session owns its transport, opened and configured.
    explicit Session(std::unique_ptr<Transport> transport, Reporter reporter = {}, SessionOptions options = {});
    explicit Session(Port port, Reporter reporter = {}, SessionOptions options = {});
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    void report(const Event& e) const
    {
        if (reporter_) reporter_(e);
    }
    const Reporter& reporter() const { return reporter_; }
    Transport& transport();
    const Transport& transport() const;
    LinkFigures figures() const;
    // Ends the session's use from another thread or a signal handler: the
    // call in progress and every later one fail with port_lost.
    void interrupt();

private:
    void keep_what_is_owed() noexcept;
    struct Core;  // the frame link and its transport, defined inside the library
    std::unique_ptr<Core> core_;
    Reporter reporter_;
    friend Core& session_core(Session& session);
};

// Opens the port a name gives (open_transport), sets its rate with 8N1 and
// makes a session on it. configure_failed, rate_refused and invalid_argument
// (a rate the port cannot take) come from setting the rate; every other
// code, from the opening. A device that vanishes later is told to
// `reporter` as event::PortLost.
Result<Session> open_session(const std::string& name, uint32_t rate, Reporter reporter = {},
                             SessionOptions options = {});

// Waits `d` on the session's line, dropping what comes (the next request
// drops it anyway): a pause that Session::interrupt ends at once, with
// port_lost. A port found gone is left to the next request to tell.
Result<void> pause(Session& session, std::chrono::milliseconds d);

// Sends the request and waits for a reply with its class and command (or
// also_accept), repeating it after each time-out while retries last. A reply
// is taken only when it is proven this request's (docs/replies.md): replies
// that earlier attempts may still get are counted off first, and a fence (a
// harmless query) goes ahead of a new session's first request and of a
// request that such a reply could answer, and follows a repeated one
// (fence_unanswered when it cannot prove order). A version query takes the
// first version reply for its text. line_busy: every attempt timed out while
// bytes kept coming, none of them the reply; write_stalled: the port took
// not all of the request within its time-out.
Result<Reply> transact(Session& session, const Request& request);

}  // namespace quillan
