/*
 * Checks the frame format from both ends: the 16-bit CRC, the sealing of outgoing frames, and the
 * receiver, which takes one byte at a time and gives a result for each. Most receiver tests build
 * the wire bytes with make_frame and pass them through feed, with the progress kept in a
 * FrameReceiver and the contents in a FrameBuffer. On the wire the CRC follows the data directly,
 * but the receiver stores it at 510 and 511 whatever the length. The last test sends through a
 * real port, which has to be configured and attached first.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "host/serial.h"
#include "link/link.h"
#include "link/protocol.h"
#include "tests/fixtures/pty.h"

using namespace quillan::detail;  // the library's internals, which these are written against

using namespace std::chrono_literals;

namespace {

FrameResult feed(FrameReceiver& r, FrameBuffer& f, const std::vector<uint8_t>& bytes, std::vector<FrameResult>* all = nullptr)
{
    // Only the result of the last byte is returned; the list, if given, receives all of them.
    FrameResult last = FRAME_NO_START;
    for (uint8_t b : bytes) {
        last = frame_receive_byte(r, f, b);
        if (all) all->push_back(last);
    }
    return last;
}

}  // namespace

TEST(Crc, CheckValueOfTheNineDigits)
{
    const std::string digits = "123456789";
    // This is the register as it stands after the last byte; with a final inversion it would be
    // 0x906E.
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x6F91);
}

TEST(Crc, MatchesTheBitwiseReflectedPolynomial)
{
    for (unsigned crc : {0xFFFFu, 0x0000u, 0x1234u, 0xBEEFu})
        for (unsigned byte = 0; byte < 256; ++byte) {
            // The slow form to compare with: the byte goes into the low end, followed by eight
            // shifts to the right. 0x8408 is the polynomial 0x1021 with its bits reversed.
            uint16_t r = static_cast<uint16_t>(crc ^ byte);
            for (int k = 0; k < 8; ++k) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
            ASSERT_EQ(crc16_update(static_cast<uint16_t>(crc), static_cast<uint8_t>(byte)), r);
        }
}

TEST(Sender, SealStampsSeqAndCrcAndWrapsSeq)
{
    FrameBuffer f;
    f[FRAME_START] = FRAME_START_BYTE;
    f[FRAME_STATION_A] = 1;
    f.set_request(CLASS_EXEC, CMD_RUN_APP, 0);
    // Eight header bytes and two for the CRC; the result is the number of bytes to send.
    ASSERT_EQ(frame_seal(f), 10u);
    const std::vector<uint8_t> expected = {0x3F, 0x01, 0x00, 0x01, 0x03, 0x06, 0x00, 0x00, 0x47, 0x33};
    EXPECT_EQ(std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + 10), expected);

    // The sequence number runs from 0 to 15, so sealing after 15 starts again at 0.
    f[FRAME_SEQ] = 15;
    frame_seal(f);
    EXPECT_EQ(f[FRAME_SEQ], 0);
}

TEST(Sender, FullFrameCrcLandsAt510And511)
{
    FrameBuffer f;
    f[FRAME_START] = FRAME_START_BYTE;
    f.set_request(CLASS_EXEC, CMD_FILE_WRITE, FRAME_MAX_DATA);
    for (size_t i = 0; i < FRAME_MAX_DATA; ++i) f.data()[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(frame_seal(f), FRAME_SIZE);
    // With 502 data bytes the CRC follows at 8 + 502 = 510, so here the wire position and the
    // fixed position are the same.
    const uint16_t crc = crc16(f.bytes.data(), FRAME_DATA + FRAME_MAX_DATA);
    EXPECT_EQ(f[510], crc >> 8);
    EXPECT_EQ(f[511], crc & 0xFF);

    // Received back, the CRC is at the same fixed positions and the frame is complete.
    FrameReceiver r;
    FrameBuffer in;
    EXPECT_EQ(feed(r, in, std::vector<uint8_t>(f.bytes.begin(), f.bytes.end())), FRAME_COMPLETE);
    EXPECT_EQ(in.bytes, f.bytes);
}

TEST(Receiver, StateTableResultsByteByByte)
{
    FrameReceiver r;
    FrameBuffer f;
    std::vector<FrameResult> results;
    auto wire = make_frame(CLASS_READ, CMD_VERSION, {0xAA, 0xBB});
    std::vector<uint8_t> bytes = {0x00, 0x41};  // noise ahead of the start byte
    bytes.insert(bytes.end(), wire.begin(), wire.end());
    feed(r, f, bytes, &results);
    std::vector<FrameResult> expected = {FRAME_NO_START, FRAME_NO_START};
    // Of the twelve frame bytes only the last, the second CRC byte, completes the frame.
    expected.insert(expected.end(), wire.size() - 1, FRAME_PENDING);
    expected.push_back(FRAME_COMPLETE);
    EXPECT_EQ(results, expected);
    EXPECT_EQ(r.rx_state, 0);
}

TEST(Receiver, CrcBytesGoTo510And511AndLeaveTheRestUntouched)
{
    FrameReceiver r;
    FrameBuffer f;
    // The fill value marks bytes that the receiver has not touched. With two data bytes the wire
    // has its CRC at 10 and 11, which must stay unwritten in the buffer.
    f.bytes.fill(0x5A);
    auto wire = make_frame(CLASS_READ, CMD_MEM_READ, {0x01, 0x02});
    ASSERT_EQ(feed(r, f, wire), FRAME_COMPLETE);
    EXPECT_EQ(f[8], 0x01);
    EXPECT_EQ(f[9], 0x02);
    EXPECT_TRUE(std::all_of(f.bytes.begin() + 10, f.bytes.begin() + 510, [](uint8_t b) { return b == 0x5A; }));
    EXPECT_EQ(f[510], wire[10]);
    EXPECT_EQ(f[511], wire[11]);
}

TEST(Receiver, EmptyFrameTakesTheNextByteAsCrc)
{
    FrameReceiver r;
    FrameBuffer f;
    auto wire = make_frame(CLASS_EXEC, CMD_RUN_APP, {});
    ASSERT_EQ(wire.size(), 10u);
    EXPECT_EQ(feed(r, f, wire), FRAME_COMPLETE);
    EXPECT_EQ(f[510], wire[8]);
}

TEST(Receiver, EitherCrcByteWrongIsAnErrorAndTheReceiverIsIdleAfter)
{
    for (size_t wrong : {size_t{0}, size_t{1}}) {
        FrameReceiver r;
        FrameBuffer f;
        auto wire = make_frame(CLASS_WRITE, CMD_MEM_WRITE, {1, 2, 3});
        // Index 0 spoils the first CRC byte and 1 the second. Either way the error comes with the
        // second, so the receiver has taken the whole frame and no stray byte is left.
        wire[wire.size() - 2 + wrong] ^= 0x01;
        EXPECT_EQ(feed(r, f, wire), FRAME_CRC_ERROR) << "crc byte " << wrong;
        EXPECT_EQ(f[FRAME_CMD], CMD_MEM_WRITE);  // header and data kept as received
        // The next byte is taken as a possible start byte.
        EXPECT_EQ(frame_receive_byte(r, f, 0x00), FRAME_NO_START);
        EXPECT_EQ(feed(r, f, make_frame(CLASS_READ, CMD_VERSION, {})), FRAME_COMPLETE);
    }
}

TEST(Receiver, LengthAbove502IsAFramingErrorAndNothingIsStoredBeyond)
{
    struct Case {
        uint16_t length;
        FrameResult at_length_low;
    };
    // 502 is the largest length that fits. A larger one is refused at the low length byte, before
    // any data could be stored.
    for (Case c : {Case{502, FRAME_PENDING}, Case{503, FRAME_FRAMING_ERROR}, Case{0xFFFF, FRAME_FRAMING_ERROR}}) {
        FrameReceiver r;
        FrameBuffer f;
        const std::vector<uint8_t> header = {0x3F, 0, 1, 1, 3, 0x21, static_cast<uint8_t>(c.length >> 8),
                                             static_cast<uint8_t>(c.length)};
        EXPECT_EQ(feed(r, f, header), c.at_length_low) << c.length;
        if (c.at_length_low == FRAME_FRAMING_ERROR) {
            EXPECT_EQ(r.rx_state, 0);
            // Whatever follows is noise until the next start byte.
            EXPECT_EQ(frame_receive_byte(r, f, 0x00), FRAME_NO_START);
        }
    }
}

TEST(Receiver, StartByteInsideAFrameIsData)
{
    FrameReceiver r;
    FrameBuffer f;
    // The start byte's value appears in the command, the data and other header fields. It counts
    // as a start only while the receiver waits for one.
    auto wire = make_frame(CLASS_EXEC, 0x3F, {0x3F, 0x3F, 0x3F}, 0x3F & 0x0F, 0x3F, 0x3F);
    EXPECT_EQ(feed(r, f, wire), FRAME_COMPLETE);
    EXPECT_EQ(f.length(), 3);
}

// The link over a real pty: what link_send_frame writes, and link_flush draining.
TEST(Link, SendsSealedFramesAndFlushDrainsTheLine)
{
    PtyPair pty;
    auto port = quillan::Port::open(pty.slave_path());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->configure(115200));

    pty.write({0x3F, 0x00, 0x01, 0x02});  // a broken-off frame waiting on the line
    // Gives the bytes time to arrive, so that the attach really has something to drain.
    std::this_thread::sleep_for(50ms);
    Link link;
    link.receiver.rx_state = RX_DATA;  // as if cut off inside a frame
    link_init(link, false);
    link_attach(link, std::make_unique<quillan::Port>(std::move(port).value()));
    EXPECT_EQ(link.receiver.rx_state, RX_WAIT_START);
    EXPECT_FALSE(link_wait(link, quillan::Deadline::after(0ms))) << "the attach left bytes on the line";

    link.tx_frame.set_request(CLASS_EXEC, CMD_RUN_APP, 0);
    (void)link_send_frame(link, quillan::Deadline::after(std::chrono::seconds(5)));
    // Only the request was filled in above; the start byte, sequence number and CRC were added on
    // the way out. The bytes equal those of the sealing test.
    EXPECT_EQ(pty.read_for(100ms, 1s), (std::vector<uint8_t>{0x3F, 0x01, 0x00, 0x01, 0x03, 0x06, 0x00, 0x00, 0x47, 0x33}));
}
