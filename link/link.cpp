#include "link/link.h"

#include <algorithm>
#include <utility>

#include "host/counter.h"

namespace quillan::detail {

void link_init(Link& link, bool no_timeout)
{
    link.tx_frame[FRAME_START] = FRAME_START_BYTE;
    link.tx_frame[FRAME_STATION_A] = 1;
    link.tx_frame[FRAME_STATION_B] = 0;
    link.tx_count = 0;
    link.rx_count = 0;
    link.no_timeout = no_timeout;
}

void link_attach(Link& link, std::unique_ptr<quillan::Transport> transport)
{
    link.transport = std::move(transport);
    link_flush(link);
}

void link_flush(Link& link)
{
    frame_receiver_reset(link.receiver);
    link.rx_next = link.rx_end;
    link.transport->drain();
}

namespace {

void note_lost(Link& link, const quillan::Error& e)
{
    if (e.code != quillan::Errc::port_lost || link.lost) return;
    link.lost = true;
    link.lost_error = e;
}

}  // namespace

bool link_read_byte(Link& link, uint8_t& b)
{
    // What a broken frame held comes again before anything newer; it came
    // earlier, and says nothing of the line's pace.
    if (frame_replay_next(link.receiver, b)) {
        link.batch_gap = std::chrono::steady_clock::duration::zero();
        return true;
    }
    if (link.rx_next == link.rx_end) {
        if (!link.line_quiet) link.quiet_since = std::chrono::steady_clock::now();
        link.line_quiet = true;
        return false;
    }
    if (link.line_quiet) {
        // No gap cuts a frame: a slow one is taken whole, and a broken one
        // gives way to the next start byte when it fails its CRC.
        const auto now = std::chrono::steady_clock::now();
        const bool mid_frame = link.receiver.rx_state != RX_WAIT_START;
        link.batch_gap = mid_frame ? now - link.batch_at : std::chrono::steady_clock::duration::zero();
        link.batch_at = now;
        link.batch_bytes = 0;
    }
    b = link.rx[link.rx_next++];
    ++link.batch_bytes;
    link.line_quiet = false;
    return true;
}

bool link_wait(Link& link, quillan::Deadline deadline)
{
    if (link.rx_next != link.rx_end) return true;
    if (link.lost) return false;
    const auto got = link.transport->read(link.rx, deadline);
    if (!got) {
        note_lost(link, got.error());
        return false;
    }
    link.rx_next = 0;
    link.rx_end = static_cast<uint32_t>(*got);
    link.figures.bytes_in += *got;
    return *got > 0;
}

std::chrono::microseconds link_frame_rest(const Link& link)
{
    using namespace std::chrono;
    const FrameReceiver& r = link.receiver;
    const uint32_t rate = link.transport->rate();
    if (r.rx_state != RX_DATA || link.batch_gap <= steady_clock::duration::zero() || rate == 0)
        return microseconds::zero();
    const quillan::LineSettings s = link.transport->settings();
    const int64_t bits = 2 + s.data_bits + (s.parity != quillan::Parity::none) + (s.stop_bits == quillan::StopBits::two);
    const int64_t byte_ns = bits * 1'000'000'000 / rate;
    // The last bytes must have come no faster than the line carries them:
    // faster, they were gathered on the way (a USB device, a network bridge)
    // and the rest may follow at once.
    if (duration_cast<nanoseconds>(link.batch_gap).count() * 4 < int64_t{link.batch_bytes} * byte_ns * 3)
        return microseconds::zero();
    int64_t rest_bytes = int64_t{r.rx_length} - r.rx_data_index + 2;  // data, then the CRC
    // A bridge hands bytes on in batches of its own: reckoning the whole
    // rest would sleep past the last of them, so only a few bytes' worth
    // (16: no later than the line, a wake-up per 16 bytes at most).
    if (!link.transport->paced_by_line()) rest_bytes = std::min<int64_t>(rest_bytes, 16);
    return duration_cast<microseconds>(nanoseconds(rest_bytes * byte_ns));
}

void link_sleep_through_frame(Link& link, std::chrono::steady_clock::time_point until)
{
    using namespace std::chrono;
    // At most half the idle gap: bytes that come during the sleep are then
    // never taken for a gap, and a sender that stopped is still seen to, as
    // the gap counts from the moment the reader ran out of bytes.
    constexpr microseconds longest = duration_cast<microseconds>(RX_IDLE_GAP) / 2;
    auto sleep = link_frame_rest(link) - microseconds(counter_sleep_late_us());
    sleep = std::min<microseconds>({sleep, longest, duration_cast<microseconds>(until - steady_clock::now())});
    if (sleep > microseconds::zero()) counter_sleep_us(static_cast<uint32_t>(sleep.count()));
}

FrameResult link_feed_byte(Link& link, uint8_t b)
{
    const FrameResult r = frame_receive_byte(link.receiver, link.rx_frame, b);
    if (r == FRAME_CRC_ERROR) ++link.figures.bad_frames;
    return r;
}

ReceiveEnd link_receive(Link& link, quillan::Deadline deadline, const std::function<bool(FrameResult)>& on_frame,
                        const std::function<bool()>& quiet, std::chrono::milliseconds quiet_look)
{
    uint8_t b = 0;
    for (;;) {
        if (deadline.expired()) return ReceiveEnd::deadline;
        bool got = false;
        while (link_read_byte(link, b)) {
            got = true;
            const FrameResult r = link_feed_byte(link, b);
            if (r != FRAME_PENDING && on_frame(r)) return ReceiveEnd::stopped;
            if (link.receiver.rx_state == RX_WAIT_START && deadline.expired()) break;
        }
        if (got) link.last_byte_at = std::chrono::steady_clock::now();
        if (link_lost(link)) return ReceiveEnd::lost;
        if (deadline.expired()) continue;
        if (quiet && quiet()) return ReceiveEnd::stopped;
        link_sleep_through_frame(link, deadline.at());
        const bool look_sooner = quiet_look > std::chrono::milliseconds::zero() && deadline.remaining() > quiet_look;
        link_wait(link, look_sooner ? quillan::Deadline::after(quiet_look) : deadline);
    }
}

quillan::Result<void> link_send_frame(Link& link, quillan::Deadline deadline)
{
    const size_t n = frame_seal(link.tx_frame);
    if (link.lost) return {};
    ++link.figures.requests;
    link.figures.bytes_out += n;
    // A write that fails otherwise loses the frame as the line may; the
    // request is then repeated after its time-out.
    const auto sent = link.transport->write(std::span<const uint8_t>(link.tx_frame.bytes.data(), n), deadline);
    if (sent) return {};
    if (sent.error().code == quillan::Errc::write_stalled) return sent.error();
    note_lost(link, sent.error());
    return {};
}

bool link_lost(const Link& link) { return link.lost; }

quillan::Error link_lost_error(const Link& link)
{
    if (!link.lost_error.message.empty()) return link.lost_error;
    quillan::Error e = quillan::make_error(quillan::Errc::port_lost, link.transport->name());
    e.port = link.transport->name();
    return e;
}

}  // namespace quillan::detail
