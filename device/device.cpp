/*
 * Builds each board request in the link's one transmit frame, hands it to transact and turns the
 * outcome into a return value and a console line. The requests share that frame and the receive
 * frame, so a reply has to be used before the next request goes out. Starting the application or
 * the bootloader ends with a version query, which shows what is running afterwards. A firmware
 * download calls these steps in order: signature, bootloader if needed, erase, and after
 * programming the second signature and the application start.
 */
#include "device/device.h"

#include <cstdio>
#include <cstring>

#include "host/timer.h"
#include "link/link.h"
#include "link/protocol.h"
#include "link/transact.h"

namespace {

using VersionText = char[16];

// The text takes the reply's low length byte, its terminating zero included;
// the last byte copied is always replaced by the terminator.
void take_version_text(const FrameBuffer& rx_frame, VersionText& version_text)
{
    size_t n = rx_frame[FRAME_LEN_LO];
    // A length byte of 20 is cut to 15: 15 bytes are copied, the last becomes the terminator and
    // 14 characters remain.
    if (n > 15) n = 15;
    // Without this exit, n - 1 below would wrap around and write outside the array.
    if (n == 0) {
        version_text[0] = 0;
        return;
    }
    std::memcpy(version_text, rx_frame.data(), n);
    version_text[n - 1] = 0;
}

}  // namespace

DeviceState dev_identify(Link& link, uint8_t tries)
{
    FrameBuffer& tx_frame = link.tx_frame;
    const FrameBuffer& rx_frame = link.rx_frame;
    // Built once, ahead of the loop: every try sends this same frame.
    tx_frame.set_request(CLASS_READ, CMD_VERSION, sizeof TOOL_ID);
    std::memcpy(tx_frame.data(), TOOL_ID, sizeof TOOL_ID);
    std::printf("Get SW version from remote system...\n\r");
    if (tries == 0) tries = 1;

    bool answered = false;
    for (uint8_t i = 0; i < tries && !answered; ++i) {
        link_flush(link);
        delay_ms(10);
        answered = transact(link, CMD_VERSION, 1500, 1) != 0;
    }
    // Leaves before rx_frame is looked at, since no reply to this query is in it.
    if (!answered) return DEV_NO_ANSWER;

    VersionText version_text;
    // Only these four letters mark the bootloader; any other answer counts as the application.
    if (std::memcmp(rx_frame.data(), "BOOT", 4) == 0) {
        take_version_text(rx_frame, version_text);
        std::printf("Bootloader version: %s\n\r", version_text);
        return DEV_BOOTLOADER;
    }
    std::printf("Device in application \n\r");
    std::printf("SW-version: ");
    take_version_text(rx_frame, version_text);
    std::printf(" %s \n\r", version_text);
    return DEV_APPLICATION;
}

uint8_t dev_run_application(Link& link)
{
    link_flush(link);
    link.tx_frame.set_request(CLASS_EXEC, CMD_RUN_APP, 0);
    if (!transact(link, CMD_RUN_APP, 5000, 1)) {
        std::printf("unable to start application!\n\r");
        return 0;
    }
    std::printf("application starting...\n\r");
    delay_ms(500);
    dev_identify(link, 5);  // shows what came up; the start itself has been acknowledged
    delay_ms(50);
    return 1;
}

// Success takes both an acknowledged start request and an answer to the version query after it; if
// either is missing, the same message and DEV_NO_ANSWER result.
DeviceState dev_run_bootloader(Link& link)
{
    link_flush(link);
    link.tx_frame.set_request(CLASS_EXEC, CMD_RUN_BOOT, 0);
    if (transact(link, CMD_RUN_BOOT, 2000, 1)) {
        std::printf("Bootloader on target starting...\n");
        for (int i = 0; i < 4; ++i) delay_ms(50);
        const DeviceState state = dev_identify(link, 5);
        delay_ms(50);
        if (state != DEV_NO_ANSWER) {
            std::printf("...OK\n\r");
            return state;
        }
    }
    std::printf("unable to start bootloader !\n\r");
    return DEV_NO_ANSWER;
}

uint8_t dev_erase_sector(Link& link, uint32_t address)
{
    FrameBuffer& tx_frame = link.tx_frame;
    tx_frame[FRAME_STATION_B] = 0;
    tx_frame.set_request(CLASS_EXEC, CMD_ERASE, 8);
    put_be32(tx_frame.data(), address);
    // The frame is reused, so these bytes may still hold an earlier request's data.
    std::memset(tx_frame.data() + 4, 0, 4);
    if (!transact(link, CMD_ERASE, 1000, 3)) {
        std::printf("unable to erase sector at %08x\n\r", static_cast<unsigned>(address));
        return 0;
    }
    std::printf("sector at %08x erased\n\r", static_cast<unsigned>(address));
    return 1;
}

uint8_t dev_write_signature(Link& link, uint32_t address, uint32_t value)
{
    FrameBuffer& tx_frame = link.tx_frame;
    tx_frame[FRAME_STATION_B] = 0;
    tx_frame.set_request(CLASS_WRITE, CMD_MEM_WRITE, 8);
    uint8_t* d = tx_frame.data();
    // The address goes most significant byte first, unlike the value: 0x08010100 is sent as 08 01
    // 01 00, but 0xFFFFAFF0 as F0 AF FF FF.
    put_be32(d, address);
    // The value goes out in the board's memory order, least significant byte first.
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(value >> (8 * i));
    if (!transact(link, CMD_MEM_WRITE, 1000, 3)) {
        std::printf("unable to write signature!\n\r");
        return 0;
    }
    std::printf("signature written!\n\r");
    return 1;
}

bool mem_read_reply_whole(const FrameBuffer& reply)
{
    // 128 bytes or more pass, 127 do not; the caller then compares just the first 128.
    if (reply.length() >= MEM_BLOCK_SIZE) return true;
    std::printf("\nshort memory read reply: %u of %u bytes !", static_cast<unsigned>(reply.length()),
                static_cast<unsigned>(MEM_BLOCK_SIZE));
    return false;
}
