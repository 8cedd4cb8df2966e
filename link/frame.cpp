#include "link/frame.h"

#include "host/serial_w32.h"

FrameBuffer tx_frame;
FrameBuffer rx_frame;
FrameReceiver link_receiver;
SerialPort* link_port = nullptr;

namespace {

// Entry i: the 4-bit value i after four reflected shift steps with 0x8408.
constexpr std::array<uint16_t, 16> make_crc_nibble_table()
{
    std::array<uint16_t, 16> t{};
    for (uint16_t i = 0; i < 16; ++i) {
        uint16_t r = i;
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
    uint16_t c = static_cast<uint16_t>((crc >> 4) ^ crc_nibble_table[(crc ^ byte) & 0x0F]);
    return static_cast<uint16_t>((c >> 4) ^ crc_nibble_table[(c ^ (byte >> 4)) & 0x0F]);
}

uint16_t crc16(const uint8_t* bytes, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) crc = crc16_update(crc, bytes[i]);
    return crc;
}

FrameResult frame_receive_byte(FrameReceiver& r, FrameBuffer& frame, uint8_t b)
{
    switch (r.rx_state) {
    case 0:
        if (b != FRAME_START_BYTE) return FRAME_NO_START;
        frame[FRAME_START] = b;
        r.rx_crc = crc16_update(0xFFFF, b);
        r.rx_state = 1;
        return FRAME_PENDING;
    case 1: case 2: case 3: case 4: case 5:
        frame[r.rx_state] = b;
        r.rx_crc = crc16_update(r.rx_crc, b);
        ++r.rx_state;
        return FRAME_PENDING;
    case 6:
        frame[FRAME_LEN_HI] = b;
        r.rx_length = static_cast<uint16_t>(b << 8);
        r.rx_crc = crc16_update(r.rx_crc, b);
        r.rx_state = 8;
        return FRAME_PENDING;
    case 8:
        frame[FRAME_LEN_LO] = b;
        r.rx_length = static_cast<uint16_t>(r.rx_length | b);
        r.rx_crc = crc16_update(r.rx_crc, b);
        r.rx_data_index = 0;
        if (r.rx_length > FRAME_MAX_DATA) {  // would not fit: end the frame here
            r.rx_state = 0;
            return FRAME_FRAMING_ERROR;
        }
        r.rx_state = 9;
        return FRAME_PENDING;
    case 9:
        if (r.rx_data_index < r.rx_length) {
            frame[FRAME_DATA + r.rx_data_index] = b;
            ++r.rx_data_index;
            r.rx_crc = crc16_update(r.rx_crc, b);
            return FRAME_PENDING;
        }
        frame[FRAME_RX_CRC_HI] = b;
        r.rx_state = 11;
        return FRAME_PENDING;
    case 11:
        frame[FRAME_RX_CRC_LO] = b;
        r.rx_state = 0;
        return (frame[FRAME_RX_CRC_HI] == (r.rx_crc >> 8) && b == (r.rx_crc & 0xFF)) ? FRAME_COMPLETE
                                                                                       : FRAME_CRC_ERROR;
    default:
        r.rx_state = 0;
        return FRAME_FRAMING_ERROR;
    }
}

size_t frame_seal(FrameBuffer& frame)
{
    frame[FRAME_SEQ] = static_cast<uint8_t>((frame[FRAME_SEQ] + 1) & 0x0F);
    const size_t len = frame.length();
    const uint16_t crc = crc16(frame.bytes.data(), FRAME_DATA + len);
    frame[FRAME_DATA + len] = static_cast<uint8_t>(crc >> 8);
    frame[FRAME_DATA + len + 1] = static_cast<uint8_t>(crc & 0xFF);
    return 10 + len;
}

void link_attach(SerialPort* port)
{
    link_port = port;
    link_flush();
    link_receiver.rx_state = 0;
}

void link_flush()
{
    link_receiver.rx_state = 0;
    uint8_t b = 0;
    while (serial_read(link_port, &b, 1) != SERIAL_NO_DATA) {
    }
}

FrameResult link_feed_byte(FrameBuffer& frame, uint8_t b) { return frame_receive_byte(link_receiver, frame, b); }

void link_send_frame(FrameBuffer& frame)
{
    const size_t n = frame_seal(frame);
    serial_write(link_port, frame.bytes.data(), static_cast<uint32_t>(n));
}
