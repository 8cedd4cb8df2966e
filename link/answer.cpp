#include "link/answer.h"

#include <chrono>

#include "link/session_link.h"

namespace {

// How long a quiet line is waited on before the stop condition is asked again.
constexpr std::chrono::milliseconds STOP_LOOK_INTERVAL{50};

void take_byte(Link& link, uint8_t b, const ReplyBuilder& build, AnswerCounts& counts)
{
    switch (link_feed_byte(link, b)) {
    case FRAME_COMPLETE:
        build(link.rx_frame, link.tx_frame);
        link_send_frame(link);
        break;
    case FRAME_CRC_ERROR:
        ++counts.crc_errors;
        link_flush(link);
        break;
    case FRAME_TIMEOUT:
        ++counts.timeout_errors;
        link_flush(link);
        break;
    case FRAME_FRAMING_ERROR:
        ++counts.framing_errors;
        link_flush(link);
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
    const uint32_t frames_cut_before = link.frames_cut;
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
    counts.timeout_errors += link.frames_cut - frames_cut_before;
    if (link_lost(link)) return link_lost_error(link);
    return {};
}
