// The master's one way to ask the other side: send a request, await the
// reply with its class and command, repeat on time-out, and prove with a
// version query that no late reply is left behind a repeated request.
#include <algorithm>
#include <cstring>

#include "link/protocol.h"
#include "link/session_link.h"
#include "quillan/deadline.h"

namespace quillan {

using namespace detail;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Attempt : uint8_t { answered, timed_out, busy_line, lost };

// A time-out met with a byte come less than this before is a line that
// keeps sending, not a silent one: it only picks the error's kind.
constexpr Clock::duration LINE_QUIET = 250ms;
// The version query that fences: its time-out and attempts.
constexpr std::chrono::milliseconds FENCE_TIMEOUT = 1500ms;
constexpr uint32_t FENCE_ATTEMPTS = 4;  // as many as a block request, which the noise of a line allows for

bool answers(const FrameBuffer& reply, const Request& request)
{
    if (reply[FRAME_CLASS] != request.cls) return false;
    return reply[FRAME_CMD] == request.command || (request.also_accept && reply[FRAME_CMD] == *request.also_accept);
}

// The request's bytes into tx_frame; the sender stamps seq and the CRC.
bool load(FrameBuffer& tx_frame, const Request& request)
{
    const size_t length = size_t{request.head_size} + request.data.size();
    if (request.head_size > request.head.size() || length > FRAME_MAX_DATA) return false;
    tx_frame[FRAME_STATION_B] = request.station;
    tx_frame.set_request(request.cls, request.command, static_cast<uint16_t>(length));
    std::memcpy(tx_frame.data(), request.head.data(), request.head_size);
    if (!request.data.empty()) std::memcpy(tx_frame.data() + request.head_size, request.data.data(), request.data.size());
    return true;
}

// `number` counts the attempts of one request from 1, of `attempts` in all.
// A frame that fails its CRC needs no drain: the receiver searches its bytes
// again for the next start byte.
Attempt attempt(Session& session, const Request& request, uint32_t number, uint32_t attempts)
{
    Link& link = session_link(session);
    const FrameBuffer& rx_frame = link.rx_frame;
    link_flush(link);
    ++link.tx_count;
    link_send_frame(link);
    const auto sent_at = Clock::now();
    const Deadline deadline = link.no_timeout ? Deadline::never() : Deadline::after(request.timeout);
    const auto taken = [&](FrameResult r) {
        if (r != FRAME_COMPLETE) return false;
        ++link.rx_count;
        if (answers(rx_frame, request)) return true;
        ++link.figures.foreign_replies;
        session.report(event::ForeignReply{link.rx_count, link.tx_count, rx_frame[FRAME_CMD],
                                           {rx_frame.data()[0], rx_frame.data()[1], rx_frame.data()[2]}});
        return false;
    };
    switch (link_receive(link, deadline, taken)) {
    case ReceiveEnd::stopped: return Attempt::answered;
    case ReceiveEnd::lost: return Attempt::lost;
    case ReceiveEnd::deadline: break;
    }
    session.report(event::ReplyTimeout{link.rx_count, link.tx_count, link.tx_frame[FRAME_CMD], number, attempts});
    const bool bytes_came = link.last_byte_at > sent_at;
    return bytes_came && Clock::now() - link.last_byte_at < LINE_QUIET ? Attempt::busy_line : Attempt::timed_out;
}

// Requests that hand the line over (the board reboots, the other station
// becomes master): a fence would go unanswered. The board's version queries
// that follow a start fence them.
bool hands_over(const Request& r)
{
    return r.cls == CLASS_EXEC && (r.command == CMD_RUN_APP || r.command == CMD_RUN_BOOT || r.command == CMD_BUS_ROLE);
}

bool file_service_request(const Request& r)
{
    if (r.cls != CLASS_EXEC) return false;
    switch (r.command) {
    case CMD_FILE_CREATE: case CMD_FILE_WRITE: case CMD_FILE_OPEN: case CMD_FILE_READ:
    case CMD_DIR: case CMD_FILE_REMOVE: case CMD_FILE_CRC:
        return true;
    default:
        return false;
    }
}

// Nothing in a reply names the attempt it answers, and a peer busy past the
// time-out answers the first attempt late and the repetition behind it. A
// board and a serving station both answer a version query, in order: once
// its reply has come, every reply to the earlier requests has come before it
// and was dropped. No quiet time stands in for it; without its reply the
// operation ends. Each attempt waits as long as the fenced request's own
// did, as the late reply to its repetition may take that long.
Result<void> fence(Session& session, std::chrono::milliseconds timeout)
{
    const Request query{.cls = CLASS_READ, .command = CMD_VERSION, .data = std::span<const uint8_t>(TOOL_ID),
                        .timeout = std::max(FENCE_TIMEOUT, timeout), .retries = 0};
    auto& core = session_core(session);
    load(core.link.tx_frame, query);
    ++core.link.figures.fences;
    for (uint32_t i = 1; i <= FENCE_ATTEMPTS; ++i) {
        switch (attempt(session, query, i, FENCE_ATTEMPTS)) {
        case Attempt::answered:
            core.version_answered = true;
            core.late.clear();
            return {};
        case Attempt::lost: return session_lost_error(session);
        case Attempt::busy_line:
        case Attempt::timed_out: break;
        }
    }
    core.late.add(query.cls, query.command, query.timeout);
    return make_error(Errc::fence_unanswered,
                      "No answer to the version query that rules out late replies: stopped, as a late reply could "
                      "not be told from a fresh one");
}

bool is_version_query(const Request& r) { return r.cls == CLASS_READ && r.command == CMD_VERSION; }

// Whether a late reply to an earlier request would match this one.
bool late_could_answer(const LateReplies& late, const Request& r)
{
    return late.holds(r.cls, r.command) || (r.also_accept && late.holds(r.cls, *r.also_accept));
}

void expect_late(LateReplies& late, const Request& r)
{
    late.add(r.cls, r.command, r.timeout);
    if (r.also_accept) late.add(r.cls, *r.also_accept, r.timeout);
}

}  // namespace

Result<Reply> transact(Session& session, const Request& request)
{
    auto& core = session_core(session);
    Link& link = core.link;
    FrameBuffer probe;
    if (!load(probe, request)) return make_error(Errc::invalid_argument, "request too long");
    // A serving station replays its last reply to a request that repeats the
    // last one byte for byte: a new session's first file request, whose
    // sequence number starts afresh, must not meet that.
    if (!core.version_answered && file_service_request(request)) {
        if (auto fenced = fence(session, FENCE_TIMEOUT); !fenced) return fenced.error();
    } else if (late_could_answer(core.late, request) && !is_version_query(request)) {
        // An earlier request's replies may still come, and one of them would
        // pass for this request's: the fence has them come and go first. A
        // version query cannot be fenced by another; see docs/replies.md.
        if (auto fenced = fence(session, core.late.timeout); !fenced) return fenced.error();
    }
    // A reply that nothing late could match is fresh, and the peer answers in
    // order: every late reply came before it.
    const bool proves_order = !late_could_answer(core.late, request);
    load(link.tx_frame, request);

    const uint32_t attempts = static_cast<uint32_t>(std::max(request.retries + 1, 0));
    bool busy = attempts > 0;
    for (uint32_t i = 0; i < attempts; ++i) {
        // A repetition goes out with the sequence number of the first attempt,
        // so that a serving station can tell it from a new request whose
        // predecessor's reply was lost, and does not carry it out twice.
        if (i > 0) {
            link.tx_frame[FRAME_SEQ] = static_cast<uint8_t>((link.tx_frame[FRAME_SEQ] - 1) & 0x0F);
            ++link.figures.retries;
        }
        switch (attempt(session, request, i + 1, attempts)) {
        case Attempt::answered: {
            const FrameBuffer& rx = link.rx_frame;
            Reply reply{rx[FRAME_CLASS], rx[FRAME_CMD], std::vector<uint8_t>(rx.data(), rx.data() + rx.length())};
            if (is_version_query(request)) core.version_answered = true;
            if (proves_order) core.late.clear();
            if (i == 0) return reply;
            // The first attempt's reply may still come. A request that hands
            // the line over is not fenced: it leaves that reply expected.
            if (hands_over(request)) {
                expect_late(core.late, request);
                return reply;
            }
            if (auto fenced = fence(session, request.timeout); !fenced) {
                expect_late(core.late, request);
                return fenced.error();
            }
            return reply;
        }
        case Attempt::lost: return session_lost_error(session);
        case Attempt::timed_out: busy = false; break;
        case Attempt::busy_line: break;
        }
    }
    // Every attempt went unanswered, and each may yet be answered late.
    if (attempts > 0) expect_late(core.late, request);
    if (busy) return make_error(Errc::line_busy, "The line never went quiet: bytes kept coming and none answered the request");
    return make_error(Errc::no_reply, "no reply");
}

}  // namespace quillan
