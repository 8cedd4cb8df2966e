#include "link/link.h"

#include "host/timer.h"

void link_init(Link& link, bool no_timeout)
{
    link.tx_frame[FRAME_START] = FRAME_START_BYTE;
    link.tx_frame[FRAME_STATION_A] = 1;
    link.tx_frame[FRAME_STATION_B] = 0;
    link.tx_count = 0;
    link.rx_count = 0;
    link.no_timeout = no_timeout;
}

void link_attach(Link& link, SerialHandle port)
{
    link.port = std::move(port);
    link_flush(link);
}

void link_flush(Link& link)
{
    link.receiver.rx_state = RX_WAIT_START;
    uint8_t b = 0;
    while (serial_read(link.port.get(), &b, 1) != SERIAL_NO_DATA) {
    }
}

bool link_read_byte(Link& link, uint8_t& b)
{
    if (serial_read(link.port.get(), &b, 1) != SERIAL_OK) {
        if (!link.line_quiet) link.quiet_since = counter_now();
        link.line_quiet = true;
        return false;
    }
    // Only a gap seen as an empty read counts, so that a slow reader of
    // bytes that came together never cuts a frame.
    if (link.line_quiet && link.receiver.rx_state != RX_WAIT_START &&
        counter_now() - link.quiet_since > RX_IDLE_GAP_MS * timer_calibration().ticks_per_ms) {
        link.receiver.rx_state = RX_WAIT_START;
        ++link.frames_cut;
    }
    link.line_quiet = false;
    return true;
}

uint8_t link_wait(Link& link, uint32_t max_ms, bool with_keys)
{
    return serial_wait(link.port.get(), max_ms, with_keys);
}

FrameResult link_feed_byte(Link& link, uint8_t b) { return frame_receive_byte(link.receiver, link.rx_frame, b); }

void link_send_frame(Link& link)
{
    const size_t n = frame_seal(link.tx_frame);
    serial_write(link.port.get(), link.tx_frame.bytes.data(), static_cast<uint32_t>(n));
}
