#include "device/download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/local_file.h"
#include "link/link.h"
#include "link/protocol.h"
#include "link/transact.h"

namespace {

// Reads the block back and compares all 128 bytes, padding included.
bool verify_block(Link& link)
{
    FrameBuffer& tx_frame = link.tx_frame;
    // The block just sent, kept while tx_frame carries its read-back request.
    const FrameBuffer verify_copy = tx_frame;
    tx_frame.set_request(CLASS_READ, CMD_MEM_READ, 5);
    tx_frame.data()[0] = MEM_BLOCK_SIZE;
    std::memcpy(tx_frame.data() + 1, verify_copy.data(), 4);
    std::printf("Verifying..\r");
    if (!transact(link, CMD_MEM_READ, 1000, 3) || std::memcmp(link.rx_frame.data(), verify_copy.data() + 4, MEM_BLOCK_SIZE) != 0) {
        std::printf("\nerror during verify occurred !\n");
        return false;
    }
    std::printf("Verify OK\r");
    return true;
}

// Sends the image from APP_START_ADDR on, leaving out blocks of 0xFF only;
// true when the whole image went out.
bool program_image(Link& link, std::FILE* image, bool verify)
{
    FrameBuffer& tx_frame = link.tx_frame;
    uint32_t address = APP_START_ADDR;
    double bytes_sent = 0;
    for (;;) {
        uint8_t* block = tx_frame.data() + 4;
        const size_t count = std::fread(block, 1, MEM_BLOCK_SIZE, image);
        if (count < MEM_BLOCK_SIZE) {
            if (std::ferror(image)) {
                std::printf("\n\rError reading binary file !\n\r");
                return false;
            }
            if (count == 0 && std::feof(image)) return true;
            std::memset(block + count, 0xFF, MEM_BLOCK_SIZE - count);
        }
        tx_frame.set_request(CLASS_WRITE, CMD_MEM_WRITE, 4 + MEM_BLOCK_SIZE);
        put_be32(tx_frame.data(), address);

        const bool erased = std::all_of(block, block + MEM_BLOCK_SIZE, [](uint8_t b) { return b == 0xFF; });
        if (!erased) {
            bytes_sent += MEM_BLOCK_SIZE;
            if (!transact(link, CMD_MEM_WRITE, 1000, 3)) {
                std::printf("\nWrite to uC Flash error !!!\n");
                return false;
            }
            std::printf("Bytes sent: %08.f\r", bytes_sent);
            if (verify && !verify_block(link)) return false;
        }
        address += static_cast<uint32_t>(count);
    }
}

}  // namespace

DownloadResult firmware_download(Link& link, DeviceState state, const char* image_name, bool verify)
{
    constexpr DownloadResult failed{false, DEV_NO_ANSWER};
    LocalFile image = local_open_read(image_name);
    if (!image) return failed;

    if (!dev_write_signature(link, SIGNATURE_ADDR, SIG_UPDATE_REQUESTED)) {
        std::printf("unable to set signature ! \n\r");
        return failed;
    }
    std::printf("...signature set to FW update OK\n\r");

    DeviceState result = DEV_BOOTLOADER;
    if (state == DEV_APPLICATION) {
        result = dev_run_bootloader(link);
        if (result == DEV_NO_ANSWER) return failed;
    }

    for (uint32_t sector : APP_SECTORS)
        if (!dev_erase_sector(link, sector)) return failed;

    if (!program_image(link, image.get(), verify)) return failed;

    std::printf("\n\rDownload to uC completed !\n\r");
    image.reset();
    if (!dev_write_signature(link, SIGNATURE_ADDR, SIG_UPDATE_DONE)) {
        std::printf("unable to write signature!\n");
        return failed;
    }
    std::printf("...OK\n\r");
    if (!dev_run_application(link)) return failed;
    std::printf("new firmware updated OK\n");
    return {true, result};
}
