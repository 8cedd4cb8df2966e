/*
 * Turns a byte stream into checked frames and seals frames for sending, with one CRC-16 for both.
 * Each raw byte is recorded before the state machine takes it and fills the caller's buffer. When
 * a frame fails its CRC or length, its bytes from the next start byte on are queued, and the
 * consumer must draw that queue empty before it feeds newer bytes.
 */
#include "link/frame.h"

#include <algorithm>
#include <cstring>

namespace quillan::detail {

namespace {

// Entry i: the 4-bit value i after four reflected shift steps with 0x8408.
constexpr std::array<uint16_t, 16> make_crc_nibble_table()
{
    std::array<uint16_t, 16> t{};
    for (uint16_t i = 0; i < 16; ++i) {
        uint16_t r = i;
        // Entry 1 goes through 0x8408, 0x4204 and 0x2102 to 0x1081, the value asserted below.
        for (int k = 0; k < 4; ++k) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
        t[i] = r;
    }
    return t;
}
constexpr std::array<uint16_t, 16> crc_nibble_table = make_crc_nibble_table();
static_assert(crc_nibble_table[1] == 0x1081 && crc_nibble_table[15] == 0xF78F);

}  // namespace

uint16_t crc16_update(uint16_t crc, uint8_t byte)
{
    // The low nibble goes first because the register is reflected; the other order would give
    // another CRC.
    uint16_t c = static_cast<uint16_t>((crc >> 4) ^ crc_nibble_table[(crc ^ byte) & 0x0F]);
    return static_cast<uint16_t>((c >> 4) ^ crc_nibble_table[(c ^ (byte >> 4)) & 0x0F]);
}

uint16_t crc16(const uint8_t* bytes, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) crc = crc16_update(crc, bytes[i]);
    return crc;
}

namespace {

FrameResult step(FrameReceiver& r, FrameBuffer& frame, uint8_t b)
{
    switch (r.rx_state) {
    case RX_WAIT_START:
        if (b != FRAME_START_BYTE) return FRAME_NO_START;
        frame[FRAME_START] = b;
        r.rx_crc = crc16_update(0xFFFF, b);
        r.rx_state = RX_STATION_A;
        return FRAME_PENDING;
    case RX_STATION_A: case RX_STATION_B: case RX_SEQ: case RX_CLASS: case RX_CMD:
        frame[r.rx_state] = b;
        r.rx_crc = crc16_update(r.rx_crc, b);
        // Adding 1 walks the states in wire order, RX_CMD (5) to RX_LEN_HI (6), so their values
        // must stay consecutive.
        r.rx_state = static_cast<RxState>(r.rx_state + 1);
        return FRAME_PENDING;
    case RX_LEN_HI:
        frame[FRAME_LEN_HI] = b;
        r.rx_length = static_cast<uint16_t>(b << 8);
        r.rx_crc = crc16_update(r.rx_crc, b);
        r.rx_state = RX_LEN_LO;
        return FRAME_PENDING;
    case RX_LEN_LO:
        frame[FRAME_LEN_LO] = b;
        r.rx_length = static_cast<uint16_t>(r.rx_length | b);
        r.rx_crc = crc16_update(r.rx_crc, b);
        r.rx_data_index = 0;
        if (r.rx_length > FRAME_MAX_DATA) {  // would not fit: end the frame here
            r.rx_state = RX_WAIT_START;
            return FRAME_FRAMING_ERROR;
        }
        r.rx_state = RX_DATA;
        return FRAME_PENDING;
    case RX_DATA:
        // Once all data is in, the next byte is the CRC's high byte and stays out of the running
        // CRC. With length 0 that is the first byte seen here.
        if (r.rx_data_index < r.rx_length) {
            frame[FRAME_DATA + r.rx_data_index] = b;
            ++r.rx_data_index;
            r.rx_crc = crc16_update(r.rx_crc, b);
            return FRAME_PENDING;
        }
        frame[FRAME_RX_CRC_HI] = b;
        r.rx_state = RX_CRC_LO;
        return FRAME_PENDING;
    case RX_CRC_LO:
        frame[FRAME_RX_CRC_LO] = b;
        r.rx_state = RX_WAIT_START;
        return (frame[FRAME_RX_CRC_HI] == (r.rx_crc >> 8) && b == (r.rx_crc & 0xFF)) ? FRAME_COMPLETE
                                                                                       : FRAME_CRC_ERROR;
    default:
        r.rx_state = RX_WAIT_START;
        return FRAME_FRAMING_ERROR;
    }
}

// The broken frame's bytes from its next start byte on go ahead of what was
// still to be fed again. Fed through frame_replay_next, the two together are
// never longer than one frame less its start byte: the frame's bytes came
// from the front of what was held, or from the line once nothing was.
void hold_for_rescan(FrameReceiver& r)
{
    // The search skips the failed frame's own start byte, or the same frame would be queued again
    // without end.
    const uint8_t* from = static_cast<const uint8_t*>(std::memchr(r.bytes.data() + 1, FRAME_START_BYTE, r.taken - 1u));
    if (!from) return;
    const size_t own = static_cast<size_t>(r.bytes.data() + r.taken - from);
    const size_t rest = std::min<size_t>(r.replay_end - r.replay_at, FRAME_SIZE - own);
    // The older bytes move back first, as copying to the front could overwrite them; the ranges
    // may overlap, hence memmove.
    std::memmove(r.replay.data() + own, r.replay.data() + r.replay_at, rest);
    std::memcpy(r.replay.data(), from, own);
    r.replay_at = 0;
    r.replay_end = static_cast<uint16_t>(own + rest);
}

}  // namespace

FrameResult frame_receive_byte(FrameReceiver& r, FrameBuffer& frame, uint8_t b)
{
    // Must come before step, which returns to RX_WAIT_START on a frame's last byte; that byte
    // would then go unrecorded.
    if (r.rx_state != RX_WAIT_START)
        r.bytes[r.taken++] = b;  // a frame ends by its 512th byte
    else if (b == FRAME_START_BYTE) {
        r.bytes[0] = b;
        r.taken = 1;
    }
    const FrameResult result = step(r, frame, b);
    if (result == FRAME_CRC_ERROR || result == FRAME_FRAMING_ERROR) hold_for_rescan(r);
    return result;
}

bool frame_replay_next(FrameReceiver& r, uint8_t& b)
{
    if (r.replay_at == r.replay_end) return false;
    b = r.replay[r.replay_at++];
    return true;
}

void frame_receiver_reset(FrameReceiver& r)
{
    // The other fields need no reset: each is set anew on the way from the next start byte to the
    // data.
    r.rx_state = RX_WAIT_START;
    r.replay_at = r.replay_end = 0;
}

size_t frame_seal(FrameBuffer& frame)
{
    // Goes from 15 back to 0, and comes before the CRC, which covers it. Sealing the same frame
    // again gives it a new number.
    frame[FRAME_SEQ] = static_cast<uint8_t>((frame[FRAME_SEQ] + 1) & 0x0F);
    const size_t len = frame.length();
    // The length must not exceed FRAME_MAX_DATA: at 502 the CRC fills bytes 510 and 511, the last
    // two.
    const uint16_t crc = crc16(frame.bytes.data(), FRAME_DATA + len);
    frame[FRAME_DATA + len] = static_cast<uint8_t>(crc >> 8);
    frame[FRAME_DATA + len + 1] = static_cast<uint8_t>(crc & 0xFF);
    return 10 + len;
}

}  // namespace quillan::detail
