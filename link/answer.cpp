#include "link/answer.h"

#include <chrono>

#include "link/session_link.h"

namespace quillan::detail {

namespace {

// How long a quiet line is waited on before the stop condition is asked again.
constexpr std::chrono::milliseconds STOP_LOOK_INTERVAL{50};
// A reply's write at most: a file request's own time-out.
constexpr std::chrono::milliseconds REPLY_WRITE_BOUND{5000};

}  // namespace

quillan::Result<void> answer_requests(quillan::Session& session, const quillan::StopCondition& stop,
                                      const ReplyBuilder& build, AnswerCounts& counts)
{
    Link& link = session_link(session);
    // A broken frame needs no drain: the receiver searches its bytes again
    // from the next start byte, so a request broken off by a lost byte gives
    // way to its repetition behind it, as on the master's side.
    const auto answer = [&](FrameResult r) {
        switch (r) {
        case FRAME_COMPLETE:
            build(link.rx_frame, link.tx_frame);
            // A master that takes no reply within its longest time-out has
            // given up on it; the serving side goes on.
            (void)link_send_frame(link, quillan::Deadline::after(REPLY_WRITE_BOUND));
            break;
        case FRAME_CRC_ERROR: ++counts.crc_errors; break;
        case FRAME_FRAMING_ERROR: ++counts.framing_errors; break;
        default: break;
        }
        return false;
    };
    // A burst is taken whole; the stop condition is asked only while the line is quiet.
    const auto end = link_receive(link, quillan::Deadline::never(), answer, stop, STOP_LOOK_INTERVAL);
    if (end == ReceiveEnd::lost) return session_lost_error(session);
    return {};
}

}  // namespace quillan::detail
