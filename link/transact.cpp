// The master's one way to ask the other side: send a request, await the
// reply with its class and command, repeat on time-out.
#include <algorithm>
#include <cstring>

#include "link/protocol.h"
#include "link/session_link.h"
#include "quillan/deadline.h"

namespace quillan {

namespace {

enum class Attempt : uint8_t { answered, timed_out, lost };

bool answers(const FrameBuffer& reply, const Request& request)
{
    if (reply[FRAME_CLASS] != request.cls) return false;
    return reply[FRAME_CMD] == request.command || (request.also_accept && reply[FRAME_CMD] == *request.also_accept);
}

// `number` counts the attempts of one request from 1, of `attempts` in all.
Attempt attempt(Session& session, const Request& request, uint32_t number, uint32_t attempts)
{
    Link& link = session_link(session);
    const FrameBuffer& rx_frame = link.rx_frame;
    link_flush(link);
    ++link.tx_count;
    link_send_frame(link);
    const Deadline deadline = link.no_timeout ? Deadline::never() : Deadline::after(request.timeout);
    for (;;) {
        // The time-out is looked at only when the line is idle.
        if (deadline.expired()) {
            session.report(event::ReplyTimeout{link.rx_count, link.tx_count, link.tx_frame[FRAME_CMD], number, attempts});
            return Attempt::timed_out;
        }
        // Take bytes until the line is idle again.
        uint8_t b = 0;
        while (link_read_byte(link, b)) {
            switch (link_feed_byte(link, b)) {
            case FRAME_COMPLETE:
                ++link.rx_count;
                if (answers(rx_frame, request)) return Attempt::answered;
                session.report(event::ForeignReply{link.rx_count, link.tx_count, rx_frame[FRAME_CMD],
                                                   {rx_frame.data()[0], rx_frame.data()[1], rx_frame.data()[2]}});
                break;
            case FRAME_CRC_ERROR:
            case FRAME_TIMEOUT:
            case FRAME_FRAMING_ERROR:
                link_flush(link);
                break;
            default:
                break;
            }
        }
        if (link_lost(link)) return Attempt::lost;
        link_sleep_through_frame(link, deadline.at());
        link_wait(link, deadline);
    }
}

// After a transaction that took more than one attempt, the replies to the
// other attempts may still be on their way (a peer busy past the time-out
// answers the first attempt late and the repetition right behind it), and
// nothing in a reply names the attempt it answers. Before the next request
// goes out they must all have passed; a transaction done at its first attempt
// pays nothing.

// For a board: drain the line until it has been quiet for the request's time-out.
void drain_late_replies(Link& link, std::chrono::milliseconds timeout)
{
    Deadline quiet = Deadline::after(timeout);
    while (!quiet.expired() && !link_lost(link)) {
        uint8_t b = 0;
        bool got = false;
        while (link_read_byte(link, b)) got = true;
        if (got)
            quiet = Deadline::after(timeout);
        else
            link_wait(link, quiet);
    }
    link_flush(link);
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

// For a serving station, which answers its requests in order and answers a
// version query as well: once the reply to a version query sent now has come,
// every reply to the earlier attempts has come before it. That costs one
// exchange instead of a file request's 5 s time-out; when the query gets no
// answer the line is drained as for a board. The caller's request and reply
// stay in the frames.
void fence_late_replies(Session& session, std::chrono::milliseconds timeout)
{
    constexpr int FENCE_TRIES = 2;
    Link& link = session_link(session);
    const FrameBuffer request = link.tx_frame;
    const FrameBuffer reply = link.rx_frame;
    Request fence;
    fence.cls = CLASS_READ;
    fence.command = CMD_VERSION;
    fence.timeout = std::chrono::milliseconds(1500);
    link.tx_frame.set_request(CLASS_READ, CMD_VERSION, sizeof TOOL_ID);
    std::memcpy(link.tx_frame.data(), TOOL_ID, sizeof TOOL_ID);
    bool fenced = false;
    for (int tries = 0; tries < FENCE_TRIES && !fenced && !link_lost(link); ++tries)
        fenced = attempt(session, fence, static_cast<uint32_t>(tries + 1), FENCE_TRIES) == Attempt::answered;
    const uint8_t seq = link.tx_frame[FRAME_SEQ];
    link.tx_frame = request;
    link.tx_frame[FRAME_SEQ] = seq;
    link.rx_frame = reply;
    if (!fenced) drain_late_replies(link, timeout);
}

}  // namespace

Result<Reply> transact(Session& session, const Request& request)
{
    Link& link = session_link(session);
    FrameBuffer& tx_frame = link.tx_frame;
    const size_t length = size_t{request.head_size} + request.data.size();
    if (request.head_size > request.head.size() || length > FRAME_MAX_DATA)
        return make_error(Errc::invalid_argument, "request too long");
    tx_frame.set_request(request.cls, request.command, static_cast<uint16_t>(length));
    std::memcpy(tx_frame.data(), request.head.data(), request.head_size);
    if (!request.data.empty()) std::memcpy(tx_frame.data() + request.head_size, request.data.data(), request.data.size());

    for (int i = 0; i <= request.retries; ++i) {
        // A repetition goes out with the sequence number of the first attempt,
        // so that a serving station can tell it from a new request whose
        // predecessor's reply was lost, and does not carry it out twice.
        if (i > 0) tx_frame[FRAME_SEQ] = static_cast<uint8_t>((tx_frame[FRAME_SEQ] - 1) & 0x0F);
        switch (attempt(session, request, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(request.retries + 1))) {
        case Attempt::answered: {
            if (i > 0) {
                if (file_service_request(request))
                    fence_late_replies(session, request.timeout);
                else
                    drain_late_replies(link, request.timeout);
            }
            const FrameBuffer& rx = link.rx_frame;
            return Reply{rx[FRAME_CLASS], rx[FRAME_CMD], std::span<const uint8_t>(rx.data(), rx.length())};
        }
        case Attempt::lost: return link_lost_error(link);
        case Attempt::timed_out: break;
        }
    }
    return make_error(Errc::no_reply, "no reply");
}

}  // namespace quillan
