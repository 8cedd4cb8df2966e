#include "link/transact.h"

#include <cstdio>

#include "app/options.h"
#include "host/serial_w32.h"
#include "host/timer.h"
#include "link/frame.h"

uint16_t tx_count = 0;
uint16_t rx_count = 0;

namespace {

// How long the idle line may be slept on before the poll step must run: until
// slot 0 (started last) is due; with no_bus_timeout, well before the slots
// run out, since every poll starts them afresh.
uint32_t idle_wait_ms()
{
    const uint32_t left = timer_remaining(0);
    return run_options.no_bus_timeout ? left / 2 : left;
}

// One attempt: 1 when a reply with either command arrived, 0 on time-out.
uint8_t attempt(uint8_t expected_cmd, uint8_t other_cmd, uint16_t timeout_ms)
{
    link_flush();
    ++tx_count;
    link_send_frame(tx_frame);
    timer_start(2, timeout_ms);
    timer_start(0, timeout_ms);
    for (;;) {
        // Poll step: the time-out is looked at only when the line is idle.
        if (timer_expired(2) && timer_expired(0)) {
            std::printf("Response Timeout, Rxcount= %u, Txcount= %u, Cmd = %02x\n\r", static_cast<unsigned>(rx_count),
                        static_cast<unsigned>(tx_count), static_cast<unsigned>(tx_frame[FRAME_CMD]));
            return 0;
        }
        if (run_options.no_bus_timeout) {
            timer_start(2, timeout_ms);
            timer_start(0, timeout_ms);
        }
        // Read step: take bytes until the line is idle again.
        uint8_t b = 0;
        while (serial_read(link_port, &b, 1) == SERIAL_OK) {
            switch (link_feed_byte(rx_frame, b)) {
            case FRAME_COMPLETE:
                ++rx_count;
                if (rx_frame[FRAME_CMD] == expected_cmd || rx_frame[FRAME_CMD] == other_cmd) {
                    timer_stop(2);
                    return 1;
                }
                std::printf("Err: Rxcnt= %u, Txcnt= %u, Cmd= %02x, d0= %02x, d1= %02x, d2= %02x\n\r",
                            static_cast<unsigned>(rx_count), static_cast<unsigned>(tx_count),
                            static_cast<unsigned>(rx_frame[FRAME_CMD]), static_cast<unsigned>(rx_frame.data()[0]),
                            static_cast<unsigned>(rx_frame.data()[1]), static_cast<unsigned>(rx_frame.data()[2]));
                break;
            case FRAME_CRC_ERROR:
            case FRAME_TIMEOUT:
            case FRAME_FRAMING_ERROR:
                link_flush();
                break;
            default:
                break;
            }
        }
        serial_wait(link_port, idle_wait_ms(), false);
    }
}

}  // namespace

uint8_t transact(uint8_t expected_cmd, uint16_t timeout_ms, uint8_t retries)
{
    return transact_either(expected_cmd, expected_cmd, timeout_ms, retries);
}

uint8_t transact_either(uint8_t expected_cmd, uint8_t other_cmd, uint16_t timeout_ms, uint8_t retries)
{
    for (uint8_t attempts = static_cast<uint8_t>(retries + 1); attempts > 0; --attempts) {
        if (attempt(expected_cmd, other_cmd, timeout_ms)) return 1;
        // A repetition goes out with the sequence number of the first attempt,
        // so that a serving station can tell it from a new request whose
        // predecessor's reply was lost, and does not carry it out twice.
        if (attempts > 1) tx_frame[FRAME_SEQ] = static_cast<uint8_t>((tx_frame[FRAME_SEQ] - 1) & 0x0F);
    }
    return 0;
}
