// The serving side's one call: receives requests and sends the replies that
// the caller builds, until its stop condition or a lost port ends it.
#pragma once

#include <cstdint>
#include <functional>

#include "link/frame.h"
#include "quillan/files.h"
#include "quillan/result.h"
#include "quillan/session.h"

namespace quillan::detail {

// Damaged frames seen while answering.
struct AnswerCounts {
    uint32_t crc_errors = 0;
    uint32_t timeout_errors = 0;  // none since no quiet time cuts a frame; the summary line keeps it
    uint32_t framing_errors = 0;
};

// Builds in `reply` the reply to the complete `request` (header included);
// `reply` still holds the reply sent last.
using ReplyBuilder = std::function<void(FrameBuffer& request, FrameBuffer& reply)>;

// Answers every complete request with what `build` makes of it, until
// `stop` (asked while the line is quiet, at least every 50 ms) or the port is
// lost (port_lost; the counts are then in `counts` all the same).
quillan::Result<void> answer_requests(quillan::Session& session, const quillan::StopCondition& stop,
                                      const ReplyBuilder& build, AnswerCounts& counts);

}  // namespace quillan::detail
