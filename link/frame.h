// The wire frame: start byte, seven header bytes, up to 502 data bytes and a
// CRC-16/MCRF4XX; the byte-wise receiver and the sender.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillan::detail {

constexpr uint16_t FRAME_MAX_DATA = 502;
constexpr size_t FRAME_SIZE = 512;
constexpr uint8_t FRAME_START_BYTE = 0x3F;

// Byte offsets in a FrameBuffer.
enum : size_t {
    FRAME_START = 0,
    FRAME_STATION_A = 1,
    FRAME_STATION_B = 2,
    FRAME_SEQ = 3,
    FRAME_CLASS = 4,
    FRAME_CMD = 5,
    FRAME_LEN_HI = 6,
    FRAME_LEN_LO = 7,
    FRAME_DATA = 8,
    FRAME_RX_CRC_HI = 510,  // a received frame's CRC sits here whatever its length
    FRAME_RX_CRC_LO = 511,
};

struct FrameBuffer {
    std::array<uint8_t, FRAME_SIZE> bytes{};

    uint8_t& operator[](size_t i) { return bytes[i]; }
    uint8_t operator[](size_t i) const { return bytes[i]; }
    uint8_t* data() { return bytes.data() + FRAME_DATA; }
    const uint8_t* data() const { return bytes.data() + FRAME_DATA; }
    uint16_t length() const { return static_cast<uint16_t>(bytes[FRAME_LEN_HI] << 8 | bytes[FRAME_LEN_LO]); }
    void set_length(uint16_t n)
    {
        bytes[FRAME_LEN_HI] = static_cast<uint8_t>(n >> 8);
        bytes[FRAME_LEN_LO] = static_cast<uint8_t>(n);
    }
    // Sets class, command and length; the data is the caller's.
    void set_request(uint8_t cls, uint8_t cmd, uint16_t len)
    {
        bytes[FRAME_CLASS] = cls;
        bytes[FRAME_CMD] = cmd;
        set_length(len);
    }
};

using FrameResult = uint8_t;
enum : FrameResult {
    FRAME_PENDING = 1,
    FRAME_COMPLETE = 3,
    FRAME_NO_START = 0x0E,
    FRAME_CRC_ERROR = 0x81,
    FRAME_FRAMING_ERROR = 0x84,
};

// Big-endian helpers for frame data.
inline void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t get_be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t crc16_update(uint16_t crc, uint8_t byte);
uint16_t crc16(const uint8_t* bytes, size_t count);

// Where the receiver stands in a frame. The header states store the byte at
// the offset of their own value.
enum RxState : uint8_t {
    RX_WAIT_START = 0,
    RX_STATION_A = FRAME_STATION_A,
    RX_STATION_B = FRAME_STATION_B,
    RX_SEQ = FRAME_SEQ,
    RX_CLASS = FRAME_CLASS,
    RX_CMD = FRAME_CMD,
    RX_LEN_HI = FRAME_LEN_HI,
    RX_LEN_LO = 8,
    RX_DATA = 9,  // data bytes, then the CRC's high byte
    RX_CRC_LO = 11,
};

// One receiver's state: the link has one, the simulated board its own.
// It keeps the bytes of the frame in progress so that a frame that fails its
// CRC or its length is searched again from its next start byte (the bytes
// to search again wait in `replay`): a broken frame never swallows a whole
// frame behind it, and no quiet time is needed to find the next one.
struct FrameReceiver {
    RxState rx_state = RX_WAIT_START;
    uint16_t rx_length = 0;
    uint16_t rx_data_index = 0;
    uint16_t rx_crc = 0;
    uint16_t taken = 0;                  // bytes of the frame in progress, start byte included
    uint16_t replay_at = 0, replay_end = 0;
    std::array<uint8_t, FRAME_SIZE> bytes{};   // the frame in progress as it came
    std::array<uint8_t, FRAME_SIZE> replay{};  // received, still to be fed again
};
FrameResult frame_receive_byte(FrameReceiver& r, FrameBuffer& frame, uint8_t b);
// The next byte to feed again after a broken frame; false when none is left.
// A consumer that reads its bytes through this first keeps the rescan.
bool frame_replay_next(FrameReceiver& r, uint8_t& b);
// Idle, with nothing held for a rescan.
void frame_receiver_reset(FrameReceiver& r);
// Advances seq, appends the CRC behind the data; returns the wire length 10 + L.
size_t frame_seal(FrameBuffer& frame);

}  // namespace quillan::detail
