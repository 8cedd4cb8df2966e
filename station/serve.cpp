// The serving station: answers every request a master sends until q.
#include "station/serve.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/console.h"
#include "link/protocol.h"
#include "link/session_link.h"
#include "quillan/files.h"

namespace {

// How long an idle line is waited on before the keyboard is looked at again.
constexpr std::chrono::milliseconds KEY_LOOK_INTERVAL{50};

// The requester's identifier shown for a version request keeps this many characters.
constexpr size_t REMOTE_SW_SHOWN = 9;

struct ServeCounts {
    uint32_t crc_errors = 0;
    uint32_t timeout_errors = 0;
    uint32_t framing_errors = 0;
};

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

void serve_build_reply(ServingStation& station, Link& link, const quillan::Reporter& report)
{
    FrameBuffer& rx_frame = link.rx_frame;
    FrameBuffer& tx_frame = link.tx_frame;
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

namespace {

void take_byte(ServingStation& station, quillan::Session& session, uint8_t b, ServeCounts& counts)
{
    Link& link = session_link(session);
    switch (link_feed_byte(link, b)) {
    case FRAME_COMPLETE:
        serve_build_reply(station, link, session.reporter());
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

quillan::Result<void> quillan::serve(Session& session)
{
    Link& link = session_link(session);
    session.report(event::Notice{event::Note::serving});
    ServeCounts counts;
    const uint32_t frames_cut_before = link.frames_cut;
    int last_key = 0;
    ServingStation station;
    console_begin();
    uint8_t b = 0;
    for (;;) {
        // Idle: the keyboard is looked at only while the line is quiet.
        if (key_waiting()) {
            last_key = read_key();
        } else if (link_read_byte(link, b)) {
            take_byte(station, session, b, counts);
        } else {
            if (link_lost(link)) break;
            link_wait(link, quillan::Deadline::after(KEY_LOOK_INTERVAL));
            continue;
        }
        // Follow-up reads: a burst is taken whole before the quit key counts.
        while (link_read_byte(link, b)) take_byte(station, session, b, counts);
        if (last_key == 'q') break;
    }
    console_end();
    // A half request dropped after an idle gap counts as a time-out.
    counts.timeout_errors += link.frames_cut - frames_cut_before;
    session.report(event::ServeEnded{counts.crc_errors, counts.timeout_errors, counts.framing_errors});
    station.files.writing.reset();
    station.files.reading.reset();
    if (link_lost(link)) return link_lost_error(link);
    return {};
}
