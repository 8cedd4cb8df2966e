// The serving station: answers every request a master sends until q.
#include "station/serve.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/local_file.h"
#include "app/startup.h"
#include "device/device.h"
#include "host/console.h"
#include "host/serial_w32.h"
#include "link/frame.h"
#include "station/file_service.h"

namespace {

// The requester's identifier shown for a version request keeps this many characters.
constexpr size_t REMOTE_SW_SHOWN = 9;

struct ServeCounts {
    uint32_t crc_errors = 0;
    uint32_t timeout_errors = 0;
    uint32_t framing_errors = 0;
};

// The last request answered. A master repeats a request whose reply it
// missed with the same sequence number; such a repetition gets the same reply
// again and is not carried out a second time (a file chunk would be written
// twice, or skipped when reading).
FrameBuffer last_request;
bool last_request_valid = false;

bool repeats_last_request()
{
    const size_t n = FRAME_DATA + rx_frame.length();
    const bool same = last_request_valid && std::equal(rx_frame.bytes.begin(), rx_frame.bytes.begin() + n,
                                                       last_request.bytes.begin());
    std::copy(rx_frame.bytes.begin(), rx_frame.bytes.begin() + n, last_request.bytes.begin());
    last_request_valid = true;
    return same;
}

// Class, command, length and data of the reply to the request in rx_frame.
void build_reply_body()
{
    switch (rx_frame[FRAME_CLASS]) {
    case CLASS_WRITE:
        tx_frame.set_request(CLASS_WRITE, rx_frame[FRAME_CMD], 0);
        break;
    case CLASS_READ:
        if (rx_frame[FRAME_CMD] == CMD_VERSION) {
            rx_frame.data()[REMOTE_SW_SHOWN] = 0;
            std::printf("\n Remote SW: %s\n", reinterpret_cast<const char*>(rx_frame.data()));
            tx_frame.set_request(CLASS_READ, CMD_VERSION, sizeof TOOL_ID);
            std::memcpy(tx_frame.data(), TOOL_ID, sizeof TOOL_ID);
        } else {
            tx_frame.set_request(CLASS_READ, rx_frame[FRAME_CMD], 0);
        }
        break;
    case CLASS_EXEC:
        serve_file_request();
        break;
    default:
        break;  // the reply repeats what tx_frame last carried
    }
}

}  // namespace

void serve_forget_requests() { last_request_valid = false; }

void serve_build_reply()
{
    // A version request opens a master's run: it is always carried out and
    // shown, and what comes after it is new, even when it looks like a
    // request of an earlier run.
    if (rx_frame[FRAME_CLASS] == CLASS_READ && rx_frame[FRAME_CMD] == CMD_VERSION) {
        serve_forget_requests();
        build_reply_body();
    } else if (!repeats_last_request()) {
        // For a repetition tx_frame still holds the reply that went out for it.
        build_reply_body();
    }
    tx_frame[FRAME_START] = rx_frame[FRAME_START];
    tx_frame[FRAME_STATION_A] = rx_frame[FRAME_STATION_B];
    tx_frame[FRAME_STATION_B] = rx_frame[FRAME_STATION_A];
    tx_frame[FRAME_SEQ] = static_cast<uint8_t>((tx_frame[FRAME_SEQ] + 1) & 0x0F);
}

namespace {

void answer_request()
{
    serve_build_reply();
    link_send_frame(tx_frame);
}

void take_byte(uint8_t b, ServeCounts& counts)
{
    switch (link_feed_byte(rx_frame, b)) {
    case FRAME_COMPLETE:
        answer_request();
        break;
    case FRAME_CRC_ERROR:
        ++counts.crc_errors;
        link_flush();
        break;
    case FRAME_TIMEOUT:
        ++counts.timeout_errors;
        link_flush();
        break;
    case FRAME_FRAMING_ERROR:
        ++counts.framing_errors;
        link_flush();
        break;
    default:
        break;
    }
}

}  // namespace

void serve_loop()
{
    std::printf("Waiting for incoming connection, for quit press 'q' key !\n\r");
    ServeCounts counts;
    int last_key = 0;
    serve_forget_requests();
    console_begin();
    SerialPort* port = the_port.get();
    uint8_t b = 0;
    for (;;) {
        // Idle: the keyboard is looked at only while the line is quiet.
        if (key_waiting()) {
            last_key = read_key();
        } else if (serial_read(port, &b, 1) == SERIAL_OK) {
            take_byte(b, counts);
        } else {
            serial_wait(port, SERIAL_WAIT_FOREVER, true);  // a byte or a key ends it
            continue;
        }
        // Follow-up reads: a burst is taken whole before the quit key counts.
        while (serial_read(port, &b, 1) == SERIAL_OK) take_byte(b, counts);
        if (last_key == 'q') break;
    }
    console_end();
    std::printf("\r\nCRC errors: %lu Timeout errors: %lu Framing errors: %lu", static_cast<unsigned long>(counts.crc_errors),
                static_cast<unsigned long>(counts.timeout_errors), static_cast<unsigned long>(counts.framing_errors));
    std::printf("\r\nclosing...\n\r");
    local_close_write();
    local_close_read();
}
