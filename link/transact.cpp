#include "link/transact.h"

#include <cstdio>
#include <cstring>

#include "host/timer.h"
#include "link/link.h"
#include "link/protocol.h"

namespace {

// The version query that fences off a station's late replies.
constexpr uint16_t FENCE_TIMEOUT_MS = 1500;
constexpr int FENCE_TRIES = 2;

// How long the idle line may be slept on before the poll step must run: until
// the attempt's slot (started last) is due; with no_timeout, well before the
// slots run out, since every poll starts them afresh.
uint32_t idle_wait_ms(const Link& link)
{
    const uint32_t left = timer_remaining(TIMER_ATTEMPT);
    return link.no_timeout ? left / 2 : left;
}

// One attempt: 1 when a reply with either command arrived, 0 on time-out.
uint8_t attempt(Link& link, uint8_t expected_cmd, uint8_t other_cmd, uint16_t timeout_ms)
{
    const FrameBuffer& tx_frame = link.tx_frame;
    const FrameBuffer& rx_frame = link.rx_frame;
    link_flush(link);
    ++link.tx_count;
    link_send_frame(link);
    timer_start(TIMER_REPLY_WAIT, timeout_ms);
    timer_start(TIMER_ATTEMPT, timeout_ms);
    for (;;) {
        // Poll step: the time-out is looked at only when the line is idle.
        if (timer_expired(TIMER_REPLY_WAIT) && timer_expired(TIMER_ATTEMPT)) {
            std::printf("Response Timeout, Rxcount= %u, Txcount= %u, Cmd = %02x\n\r", static_cast<unsigned>(link.rx_count),
                        static_cast<unsigned>(link.tx_count), static_cast<unsigned>(tx_frame[FRAME_CMD]));
            return 0;
        }
        if (link.no_timeout) {
            timer_start(TIMER_REPLY_WAIT, timeout_ms);
            timer_start(TIMER_ATTEMPT, timeout_ms);
        }
        // Read step: take bytes until the line is idle again.
        uint8_t b = 0;
        while (link_read_byte(link, b)) {
            switch (link_feed_byte(link, b)) {
            case FRAME_COMPLETE:
                ++link.rx_count;
                if (rx_frame[FRAME_CMD] == expected_cmd || rx_frame[FRAME_CMD] == other_cmd) {
                    timer_stop(TIMER_REPLY_WAIT);
                    return 1;
                }
                std::printf("Err: Rxcnt= %u, Txcnt= %u, Cmd= %02x, d0= %02x, d1= %02x, d2= %02x\n\r",
                            static_cast<unsigned>(link.rx_count), static_cast<unsigned>(link.tx_count),
                            static_cast<unsigned>(rx_frame[FRAME_CMD]), static_cast<unsigned>(rx_frame.data()[0]),
                            static_cast<unsigned>(rx_frame.data()[1]), static_cast<unsigned>(rx_frame.data()[2]));
                break;
            case FRAME_CRC_ERROR:
            case FRAME_TIMEOUT:
            case FRAME_FRAMING_ERROR:
                link_flush(link);
                break;
            default:
                break;
            }
        }
        link_wait(link, idle_wait_ms(link), false);
    }
}

// After a transaction that took more than one attempt, the replies to the
// other attempts may still be on their way (a peer busy past the time-out
// answers the first attempt late and the repetition right behind it), and
// nothing in a reply names the attempt it answers. Before the next request
// goes out they must all have passed; a transaction done at its first attempt
// pays nothing.

// For a board: drain the line until it has been quiet for the request's
// time-out.
void drain_late_replies(Link& link, uint16_t timeout_ms)
{
    timer_start(TIMER_DRAIN, timeout_ms);
    while (!timer_expired(TIMER_DRAIN)) {
        uint8_t b = 0;
        bool got = false;
        while (link_read_byte(link, b)) got = true;
        if (got) timer_start(TIMER_DRAIN, timeout_ms);
        else link_wait(link, timer_remaining(TIMER_DRAIN), false);
    }
    link_flush(link);
}

bool file_service_request(const FrameBuffer& f)
{
    if (f[FRAME_CLASS] != CLASS_EXEC) return false;
    switch (f[FRAME_CMD]) {
    case CMD_FILE_CREATE: case CMD_FILE_WRITE: case CMD_FILE_OPEN: case CMD_FILE_READ:
    case CMD_DIR: case CMD_FILE_REMOVE: case CMD_FILE_CRC:
        return true;
    default:
        return false;
    }
}

// For a serving station, which answers its requests in order and answers a
// version query as well: once the reply to a version query sent now has come,
// every reply to the earlier attempts has come before it. That costs one
// exchange instead of a file request's 5 s time-out; when the query gets no
// answer the line is drained as for a board. The caller's request and reply
// stay in the frames.
void fence_late_replies(Link& link, uint16_t timeout_ms)
{
    const FrameBuffer request = link.tx_frame;
    const FrameBuffer reply = link.rx_frame;
    link.tx_frame.set_request(CLASS_READ, CMD_VERSION, sizeof TOOL_ID);
    std::memcpy(link.tx_frame.data(), TOOL_ID, sizeof TOOL_ID);
    bool fenced = false;
    for (int tries = 0; tries < FENCE_TRIES && !fenced; ++tries)
        fenced = attempt(link, CMD_VERSION, CMD_VERSION, FENCE_TIMEOUT_MS) != 0;
    const uint8_t seq = link.tx_frame[FRAME_SEQ];
    link.tx_frame = request;
    link.tx_frame[FRAME_SEQ] = seq;
    link.rx_frame = reply;
    if (!fenced) drain_late_replies(link, timeout_ms);
}

}  // namespace

uint8_t transact(Link& link, uint8_t expected_cmd, uint16_t timeout_ms, uint8_t retries)
{
    return transact_either(link, expected_cmd, expected_cmd, timeout_ms, retries);
}

uint8_t transact_either(Link& link, uint8_t expected_cmd, uint8_t other_cmd, uint16_t timeout_ms, uint8_t retries)
{
    const uint8_t total = static_cast<uint8_t>(retries + 1);
    for (uint8_t attempts = total; attempts > 0; --attempts) {
        if (attempt(link, expected_cmd, other_cmd, timeout_ms)) {
            if (attempts != total) {
                if (file_service_request(link.tx_frame))
                    fence_late_replies(link, timeout_ms);
                else
                    drain_late_replies(link, timeout_ms);
            }
            return 1;
        }
        // A repetition goes out with the sequence number of the first attempt,
        // so that a serving station can tell it from a new request whose
        // predecessor's reply was lost, and does not carry it out twice.
        if (attempts > 1)
            link.tx_frame[FRAME_SEQ] = static_cast<uint8_t>((link.tx_frame[FRAME_SEQ] - 1) & 0x0F);
    }
    return 0;
}
