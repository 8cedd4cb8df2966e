// The serving station: answers every request a master sends until its caller stops it.
#pragma once

#include "link/frame.h"
#include "quillan/events.h"
#include "station/file_service.h"

namespace quillan::detail {

// What a serving station keeps between requests: its file transfers and the
// request it answered last. A master repeats a request whose reply it missed
// with the same sequence number; such a repetition gets the same reply again
// and is not carried out a second time (a file chunk would be written twice,
// or skipped when reading).
struct ServingStation {
    FileService files;
    FrameBuffer last_request;
    bool last_request_valid = false;
};

// Builds the reply to the complete request in rx_frame in tx_frame, header
// included; the link's answering loop then sends it.
void serve_build_reply(ServingStation& station, FrameBuffer& rx_frame, FrameBuffer& tx_frame,
                       const quillan::Reporter& report);

}  // namespace quillan::detail
