// The serving station: answers every request a master sends until its caller stops it.
#include "station/serve.h"

#include <algorithm>
#include <cstring>

#include "host/dir_listing.h"
#include "link/answer.h"
#include "link/protocol.h"
#include "quillan/files.h"

namespace quillan::detail {

namespace {

// The requester's identifier shown for a version request keeps this many characters.
constexpr size_t REMOTE_SW_SHOWN = 9;

// True for a repetition of the request answered last; remembers this one.
bool repeats_last_request(ServingStation& station, const FrameBuffer& rx_frame)
{
    const auto begin = rx_frame.bytes.begin();
    const auto end = begin + FRAME_DATA + rx_frame.length();
    const bool same = station.last_request_valid && std::equal(begin, end, station.last_request.bytes.begin());
    std::copy(begin, end, station.last_request.bytes.begin());
    station.last_request_valid = true;
    return same;
}

// Class, command, length and data of the reply to the request in rx_frame.
void build_reply_body(ServingStation& station, FrameBuffer& rx_frame, FrameBuffer& tx_frame,
                      const quillan::Reporter& report)
{
    switch (rx_frame[FRAME_CLASS]) {
    case CLASS_WRITE:
        tx_frame.set_request(CLASS_WRITE, rx_frame[FRAME_CMD], 0);
        break;
    case CLASS_READ:
        if (rx_frame[FRAME_CMD] == CMD_VERSION) {
            rx_frame.data()[REMOTE_SW_SHOWN] = 0;
            if (report) report(quillan::event::RemoteVersion{reinterpret_cast<const char*>(rx_frame.data())});
            tx_frame.set_request(CLASS_READ, CMD_VERSION, sizeof TOOL_ID);
            std::memcpy(tx_frame.data(), TOOL_ID, sizeof TOOL_ID);
        } else {
            tx_frame.set_request(CLASS_READ, rx_frame[FRAME_CMD], 0);
        }
        break;
    case CLASS_EXEC:
        serve_file_request(station.files, rx_frame, tx_frame, report);
        break;
    default:
        break;  // the reply repeats what tx_frame last carried
    }
}

}  // namespace

void serve_build_reply(ServingStation& station, FrameBuffer& rx_frame, FrameBuffer& tx_frame,
                       const quillan::Reporter& report)
{
    // A version request opens a master's run: it is always carried out and
    // shown, and what comes after it is new, even when it looks like a
    // request of an earlier run.
    if (rx_frame[FRAME_CLASS] == CLASS_READ && rx_frame[FRAME_CMD] == CMD_VERSION) {
        station.last_request_valid = false;
        build_reply_body(station, rx_frame, tx_frame, report);
    } else if (!repeats_last_request(station, rx_frame)) {
        // For a repetition tx_frame still holds the reply that went out for it.
        build_reply_body(station, rx_frame, tx_frame, report);
    }
    tx_frame[FRAME_START] = rx_frame[FRAME_START];
    tx_frame[FRAME_STATION_A] = rx_frame[FRAME_STATION_B];
    tx_frame[FRAME_STATION_B] = rx_frame[FRAME_STATION_A];
    tx_frame[FRAME_SEQ] = static_cast<uint8_t>((tx_frame[FRAME_SEQ] + 1) & 0x0F);
}

}  // namespace quillan::detail

quillan::Result<void> quillan::serve(Session& session, const StopCondition& stop, const ServeOptions& options)
{
    using namespace quillan::detail;
    // A folder that cannot be read is told now, not at the master's first request.
    if (!options.folder.empty() && !dir_enumerate(options.folder.c_str(), [](const char*, void*) {}, nullptr))
        return make_error(Errc::file_open_failed, "Could not open the folder " + options.folder + " to serve");
    session.report(event::Notice{event::Note::serving});
    ServingStation station;
    station.files.folder = options.folder;
    AnswerCounts counts;
    const Reporter& report = session.reporter();
    auto done = answer_requests(
        session, stop, [&](FrameBuffer& request, FrameBuffer& reply) { serve_build_reply(station, request, reply, report); },
        counts);
    session.report(event::ServeEnded{counts.crc_errors, counts.timeout_errors, counts.framing_errors});
    station.files.writing.reset();
    station.files.reading.reset();
    return done;
}
