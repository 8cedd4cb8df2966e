#include "link/link.h"

#include <utility>

void link_init(Link& link, bool no_timeout)
{
    link.tx_frame[FRAME_START] = FRAME_START_BYTE;
    link.tx_frame[FRAME_STATION_A] = 1;
    link.tx_frame[FRAME_STATION_B] = 0;
    link.tx_count = 0;
    link.rx_count = 0;
    link.no_timeout = no_timeout;
}

void link_attach(Link& link, quillan::Port port)
{
    link.port = std::move(port);
    link_flush(link);
}

void link_flush(Link& link)
{
    link.receiver.rx_state = RX_WAIT_START;
    serial_drain(link.port.handle());
}

bool link_read_byte(Link& link, uint8_t& b)
{
    if (serial_take(link.port.handle(), &b, 1) == 0) {
        if (!link.line_quiet) link.quiet_since = std::chrono::steady_clock::now();
        link.line_quiet = true;
        return false;
    }
    // Only a gap that starts when the reader has taken every byte that came
    // counts, so that a slow reader of bytes that came together never cuts a
    // frame.
    if (link.line_quiet && link.receiver.rx_state != RX_WAIT_START &&
        std::chrono::steady_clock::now() - link.quiet_since > RX_IDLE_GAP) {
        link.receiver.rx_state = RX_WAIT_START;
        ++link.frames_cut;
    }
    link.line_quiet = false;
    return true;
}

uint8_t link_wait(Link& link, uint32_t max_ms, bool with_keys)
{
    return serial_wait(link.port.handle(), max_ms, with_keys);
}

FrameResult link_feed_byte(Link& link, uint8_t b) { return frame_receive_byte(link.receiver, link.rx_frame, b); }

void link_send_frame(Link& link)
{
    const size_t n = frame_seal(link.tx_frame);
    serial_write(link.port.handle(), link.tx_frame.bytes.data(), static_cast<uint32_t>(n));
}

bool link_lost(const Link& link) { return serial_lost(link.port.handle()); }
