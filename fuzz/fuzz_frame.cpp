// Arbitrary byte streams into the frame receiver: nothing is stored outside
// the frame buffer, and every frame reported complete is one the sender could
// have made (length within bounds, CRC over header and data).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "link/frame.h"
#include "link/link.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

void check_complete(const FrameBuffer& f)
{
    const uint16_t len = f.length();
    if (len > FRAME_MAX_DATA) std::abort();
    const uint16_t crc = crc16(f.bytes.data(), FRAME_DATA + len);
    if (f[FRAME_RX_CRC_HI] != (crc >> 8) || f[FRAME_RX_CRC_LO] != (crc & 0xFF)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A link's own receiver and buffer, as the program feeds them.
    Link link;
    for (size_t i = 0; i < size; ++i)
        if (link_feed_byte(link, data[i]) == FRAME_COMPLETE) check_complete(link.rx_frame);

    // A receiver of its own on a heap buffer, so that any stray store is an
    // out-of-bounds access the sanitizer sees.
    auto frame = std::make_unique<FrameBuffer>();
    FrameReceiver r;
    for (size_t i = 0; i < size; ++i) {
        const FrameResult res = frame_receive_byte(r, *frame, data[i]);
        if (res == FRAME_COMPLETE) check_complete(*frame);
        if (res != FRAME_PENDING && res != FRAME_COMPLETE && res != FRAME_NO_START && res != FRAME_CRC_ERROR &&
            res != FRAME_FRAMING_ERROR)
            std::abort();
    }
    return 0;
}
