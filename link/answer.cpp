#include "link/answer.h"

#include <chrono>

#include "link/session_link.h"

namespace {

// How long a quiet line is waited on before the stop condition is asked again.
constexpr std::chrono::milliseconds STOP_LOOK_INTERVAL{50};

// A broken frame needs no drain: the receiver searches its bytes again from
// the next start byte, so a request broken off by a lost byte gives way to
// its repetition behind it, as on the master's side.
void take_byte(Link& link, uint8_t b, const ReplyBuilder& build, AnswerCounts& counts)
{
    switch (link_feed_byte(link, b)) {
    case FRAME_COMPLETE:
        build(link.rx_frame, link.tx_frame);
        link_send_frame(link);
        break;
    case FRAME_CRC_ERROR:
        ++counts.crc_errors;
        break;
    case FRAME_FRAMING_ERROR:
        ++counts.framing_errors;
        break;
    default:
        break;
    }
}

}  // namespace

quillan::Result<void> answer_requests(quillan::Session& session, const quillan::StopCondition& stop,
                                      const ReplyBuilder& build, AnswerCounts& counts)
{
    Link& link = session_link(session);
    uint8_t b = 0;
    for (;;) {
        // A burst is taken whole; the stop condition is asked only while the line is quiet.
        if (link_read_byte(link, b)) {
            take_byte(link, b, build, counts);
            continue;
        }
        if (link_lost(link) || (stop && stop())) break;
        link_wait(link, stop ? quillan::Deadline::after(STOP_LOOK_INTERVAL) : quillan::Deadline::never());
    }
    if (link_lost(link)) return link_lost_error(link);
    return {};
}
