// The frame link inside a session: the transport and the bytes read from it,
// the receiver, the frame being sent and the frame last received, the
// transaction counters and the never-time-out switch.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/frame.h"
#include "quillan/link_figures.h"
#include "quillan/deadline.h"
#include "quillan/transport.h"

namespace quillan::detail {

// Bytes one read of the transport takes at most.
constexpr size_t LINK_RX_SIZE = 4096;

struct Link {
    std::unique_ptr<quillan::Transport> transport;  // none until attached
    // What the last read brought and has not been taken.
    std::array<uint8_t, LINK_RX_SIZE> rx{};
    uint32_t rx_next = 0;
    uint32_t rx_end = 0;
    bool lost = false;          // the transport said port_lost
    quillan::Error lost_error{quillan::Errc::port_lost, {}};  // and this
    FrameReceiver receiver;
    FrameBuffer tx_frame;       // the request (or, serving, the reply) being built
    FrameBuffer rx_frame;       // the frame last received
    uint16_t tx_count = 0;      // requests sent, repetitions counted
    uint16_t rx_count = 0;      // good frames received inside transact
    bool no_timeout = false;    // wait for a reply as long as it takes (-n)
    bool line_quiet = false;    // the last read found no byte
    std::chrono::steady_clock::time_point quiet_since{};  // when the line went quiet
    // The bytes being taken came with the wake-up at batch_at, batch_gap
    // after the one before inside the same frame (zero: none); batch_bytes
    // of them so far. They tell a line that hands bytes over as they cross
    // it from a device that gathers them.
    std::chrono::steady_clock::time_point batch_at{};
    std::chrono::steady_clock::duration batch_gap{};
    uint32_t batch_bytes = 0;
    std::chrono::steady_clock::time_point last_byte_at{};  // when link_receive last took bytes
    quillan::LinkFigures figures;
};

// Twice the longest sleep through the rest of a frame. No quiet time cuts a
// frame: a broken one gives way to the next start byte when it fails its CRC.
constexpr std::chrono::milliseconds RX_IDLE_GAP{100};

// This station's header in tx_frame (start byte, station bytes 1 and 0),
// fresh counters and the never-time-out switch.
void link_init(Link& link, bool no_timeout);
// Takes the open, configured transport and drains what it holds.
void link_attach(Link& link, std::unique_ptr<quillan::Transport> transport);
// Drops what the line holds and restarts the receiver.
void link_flush(Link& link);
// True with a byte when the last wait brought one that has not been taken;
// never waits and never reads the transport: link_wait does, once per wake-up.
// The bytes of a broken frame held for a rescan come first.
bool link_read_byte(Link& link, uint8_t& b);
// Reads the transport once, waiting until a byte has come or the deadline
// has passed; whether bytes came. Returns at once while bytes are left.
bool link_wait(Link& link, quillan::Deadline deadline);
// The wire time of the rest of the frame being received, when its length is
// known, the transport is paced by the line and its bytes have been coming
// at the line's pace; zero otherwise.
std::chrono::microseconds link_frame_rest(const Link& link);
// Sleeps through the rest of the frame being received, less what a sleep
// may overrun, but not past `until` nor longer than half RX_IDLE_GAP; the
// bytes then wait in the driver and come with one wake-up instead of one
// each.
void link_sleep_through_frame(Link& link, std::chrono::steady_clock::time_point until);
// Feeds one received byte to the receiver, which fills rx_frame.
FrameResult link_feed_byte(Link& link, uint8_t b);
// Seals tx_frame (sequence number, CRC) and writes it to the line by the
// deadline. Fails with write_stalled when the port took not all of it by
// then; a gone port is noted as lost. Any other failure loses the frame as
// the line may, and is passed by.
quillan::Result<void> link_send_frame(Link& link, quillan::Deadline deadline);
// How link_receive ended.
enum class ReceiveEnd : uint8_t { stopped, deadline, lost };
// The link's one receive loop, for the master's attempts and the serving
// side alike: feeds every byte the line brings to the receiver and hands
// each result but FRAME_PENDING to `on_frame`, which returns true to end the
// loop (stopped). While the line is quiet, `quiet` (if any) is asked whether
// to end (stopped), and a wait lasts up to `quiet_look` (zero: up to the
// deadline). The deadline is looked at whenever no byte is waiting and
// whenever the receiver is between frames, so a line that keeps sending
// holds it up by the bytes of one frame at most.
ReceiveEnd link_receive(Link& link, quillan::Deadline deadline, const std::function<bool(FrameResult)>& on_frame,
                        const std::function<bool()>& quiet = {},
                        std::chrono::milliseconds quiet_look = std::chrono::milliseconds::zero());
// Whether the transport has said that its other end has gone.
bool link_lost(const Link& link);
// The port_lost error: what the transport said, or the port's name.
quillan::Error link_lost_error(const Link& link);

}  // namespace quillan::detail
