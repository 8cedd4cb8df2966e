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

enum class Attempt : uint8_t { answered, timed_out, busy_line, lost, stalled };

// A time-out met with a byte come less than this before is a line that
// keeps sending, not a silent one: it only picks the error's kind.
constexpr Clock::duration LINE_QUIET = 250ms;
// The version query that fences: its time-out and attempts.
constexpr std::chrono::milliseconds FENCE_TIMEOUT = 1500ms;
constexpr uint32_t FENCE_ATTEMPTS = 4;  // as many as a block request, which the noise of a line allows for
// The memory read that fences when the version query cannot: the flash's first block.
constexpr uint32_t FENCE_READ_ADDRESS = 0x08000000;
constexpr uint8_t FENCE_READ_SIZE = 128;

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

// How an attempt takes a reply of its kind while more of that kind are owed.
enum class Owed : uint8_t {
    counted_off,  // each owed one is dropped first: the reply taken is proven this request's
    taken,        // the first is taken, proven only when none was owed (a version query's text)
};

// `number` counts the attempts of one request from 1, of `attempts` in all.
// A frame that fails its CRC needs no drain: the receiver searches its bytes
// again for the next start byte. `proven` tells whether the reply taken
// answers this request beyond doubt.
Attempt attempt(Session& session, const Request& request, uint32_t number, uint32_t attempts, Owed owed_mode,
                bool& proven, Error& stall)
{
    Link& link = session_link(session);
    const FrameBuffer& rx_frame = link.rx_frame;
    link_flush(link);
    ++link.tx_count;
    // The write has the attempt's own bound: a port that takes nothing by
    // then (its output held) fails the request.
    const auto bound = [&] { return link.no_timeout ? Deadline::never() : Deadline::after(request.timeout); };
    if (auto sent = link_send_frame(link, bound()); !sent) {
        stall = sent.error();
        return Attempt::stalled;
    }
    const auto sent_at = Clock::now();
    const Deadline deadline = bound();
    LateReplies& late = session_core(session).late;
    const auto taken = [&](FrameResult r) {
        if (r != FRAME_COMPLETE) return false;
        ++link.rx_count;
        // While replies of its kind may still come for earlier attempts,
        // one of them cannot be told from this request's.
        const bool ours = answers(rx_frame, request);
        const bool owed = late.consume(rx_frame[FRAME_CLASS], rx_frame[FRAME_CMD]);
        if (ours && (!owed || owed_mode == Owed::taken)) {
            proven = !owed;
            return true;
        }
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

bool is_version_query(const Request& r) { return r.cls == CLASS_READ && r.command == CMD_VERSION; }

// Requests that hand the line over (the board reboots, the other station
// becomes master): a fence would go unanswered. The board's version queries
// that follow a start fence them.
bool hands_over(const Request& r)
{
    return r.cls == CLASS_EXEC && (r.command == CMD_RUN_APP || r.command == CMD_RUN_BOOT || r.command == CMD_BUS_ROLE);
}

void expect_late(LateReplies& late, const Request& r, uint32_t attempts)
{
    late.add(r.cls, r.command, attempts, r.timeout);
    if (r.also_accept) late.add(r.cls, *r.also_accept, attempts, r.timeout);
}

// A reply taken for a request, after `sent` attempts: it answers one of
// them, and the peer answers in order, so every reply to what went before
// the first has come. Only the other attempts' replies may still come.
void proven(LateReplies& late, bool& sure, const Request& r, uint32_t sent)
{
    late.clear();
    sure = true;
    expect_late(late, r, sent - 1);
}

// The fence's query: the version query, or a memory read of the flash's
// first block where fewer of its replies may still come. Both are harmless,
// and answered in kind by a board and a serving station alike (which
// answers a request it does not serve with an empty reply of its kind). A
// version reply owed to a session that ended while its board was busy so
// never holds the next session's fences up for good.
Request fence_query(const LateReplies& late, std::chrono::milliseconds timeout)
{
    Request query{.cls = CLASS_READ, .command = CMD_VERSION, .data = std::span<const uint8_t>(TOOL_ID),
                  .timeout = timeout, .retries = 0};
    const uint16_t versions = late.pending(CLASS_READ, CMD_VERSION);
    // Up to three owed version replies, the fence's own attempts count off.
    if (versions < FENCE_ATTEMPTS || versions <= late.pending(CLASS_READ, CMD_MEM_READ)) return query;
    query.command = CMD_MEM_READ;
    query.data = {};
    query.head = {FENCE_READ_SIZE, FENCE_READ_ADDRESS >> 24, (FENCE_READ_ADDRESS >> 16) & 0xFF,
                  (FENCE_READ_ADDRESS >> 8) & 0xFF, FENCE_READ_ADDRESS & 0xFF};
    query.head_size = 5;
    return query;
}

// Nothing in a reply names the attempt it answers, and a peer busy past the
// time-out answers the first attempt late and the repetition behind it. A
// board and a serving station both answer a version query, in order: once
// a reply that can only be its own has come (the version replies still owed
// came first and were dropped), every reply to the earlier requests has
// come too. No quiet time stands in for it; without its reply the
// operation ends. Each attempt waits as long as the fenced request's own
// did, as the late reply to its repetition may take that long.
Result<void> fence(Session& session, std::chrono::milliseconds timeout)
{
    auto& core = session_core(session);
    const Request query = fence_query(core.late, std::max(FENCE_TIMEOUT, timeout));
    load(core.link.tx_frame, query);
    ++core.link.figures.fences;
    Error stall = make_error(Errc::write_stalled);
    bool proven_reply = false;
    for (uint32_t i = 1; i <= FENCE_ATTEMPTS; ++i) {
        switch (attempt(session, query, i, FENCE_ATTEMPTS, Owed::counted_off, proven_reply, stall)) {
        case Attempt::answered:
            proven(core.late, core.sure, query, i);
            return {};
        case Attempt::lost:
            expect_late(core.late, query, i);
            return session_lost_error(session);
        case Attempt::stalled:
            expect_late(core.late, query, i);
            return stall;
        case Attempt::busy_line:
        case Attempt::timed_out: break;
        }
    }
    expect_late(core.late, query, FENCE_ATTEMPTS);
    const char* const what = is_version_query(query) ? "version query" : "memory read";
    return make_error(Errc::fence_unanswered, std::string("No answer to the ") + what +
                                                  " that rules out late replies: stopped, as a late reply could not be "
                                                  "told from a fresh one");
}

// Whether a late reply to an earlier request would match this one.
bool late_could_answer(const LateReplies& late, const Request& r)
{
    return late.pending(r.cls, r.command) > 0 || (r.also_accept && late.pending(r.cls, *r.also_accept) > 0);
}

}  // namespace

Result<Reply> transact(Session& session, const Request& request)
{
    auto& core = session_core(session);
    Link& link = core.link;
    FrameBuffer probe;
    if (!load(probe, request)) return make_error(Errc::invalid_argument, "request too long");
    // A new session does not know what an earlier one left on the line (a
    // late reply, or a serving station's memory of its last request, which a
    // new session's first request, numbered afresh, may repeat byte for
    // byte); an earlier request's replies may still come, and one of them
    // would pass for this request's. The fence has them come and go first.
    // A version query is not fenced: see Owed::taken.
    const uint32_t attempts = static_cast<uint32_t>(std::max(request.retries + 1, 0));
    if (attempts == 0) return make_error(Errc::no_reply, "no reply");
    if (!is_version_query(request) && (!core.sure || late_could_answer(core.late, request))) {
        if (auto fenced = fence(session, core.late.timeout); !fenced) return fenced.error();
    }
    load(link.tx_frame, request);

    bool busy = true;
    Error stall = make_error(Errc::write_stalled);
    // A version reply carries nothing of the query it answers: while others
    // are owed, the first is taken for its text (the board's version either
    // way, as it stood when it answered), but proves nothing.
    const Owed owed_mode = is_version_query(request) ? Owed::taken : Owed::counted_off;
    bool proven_reply = false;
    for (uint32_t i = 0; i < attempts; ++i) {
        // A repetition goes out with the sequence number of the first attempt,
        // so that a serving station can tell it from a new request whose
        // predecessor's reply was lost, and does not carry it out twice.
        if (i > 0) {
            link.tx_frame[FRAME_SEQ] = static_cast<uint8_t>((link.tx_frame[FRAME_SEQ] - 1) & 0x0F);
            ++link.figures.retries;
        }
        switch (attempt(session, request, i + 1, attempts, owed_mode, proven_reply, stall)) {
        case Attempt::answered: {
            const FrameBuffer& rx = link.rx_frame;
            Reply reply{rx[FRAME_CLASS], rx[FRAME_CMD], std::vector<uint8_t>(rx.data(), rx.data() + rx.length())};
            if (proven_reply) proven(core.late, core.sure, request, i + 1);
            else expect_late(core.late, request, i + 1);  // the one taken may have been an earlier query's
            // The earlier attempts' replies may still come. A request that
            // hands the line over is not fenced: they stay owed.
            if (i == 0 || hands_over(request)) return reply;
            if (auto fenced = fence(session, request.timeout); !fenced) return fenced.error();
            return reply;
        }
        case Attempt::lost:
            expect_late(core.late, request, i + 1);
            return session_lost_error(session);
        case Attempt::stalled:
            // A part of the frame may have gone out, with the whole of the attempts before.
            expect_late(core.late, request, i + 1);
            return stall;
        case Attempt::timed_out: busy = false; break;
        case Attempt::busy_line: break;
        }
    }
    // Every attempt went unanswered, and each may yet be answered late.
    expect_late(core.late, request, attempts);
    if (busy) return make_error(Errc::line_busy, "The line never went quiet: bytes kept coming and none answered the request");
    return make_error(Errc::no_reply, "no reply");
}

}  // namespace quillan
