#include "device/download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/exit_status.h"
#include "app/local_file.h"
#include "host/file_size.h"
#include "link/transact.h"

FrameBuffer verify_copy;

namespace {

// Reads the block back and compares all 128 bytes, padding included.
bool verify_block()
{
    verify_copy = tx_frame;
    tx_frame.set_request(CLASS_READ, CMD_MEM_READ, 5);
    tx_frame.data()[0] = MEM_BLOCK_SIZE;
    std::memcpy(tx_frame.data() + 1, verify_copy.data(), 4);
    std::printf("Verifying..\r");
    if (!transact(CMD_MEM_READ, 1000, 3) || std::memcmp(rx_frame.data(), verify_copy.data() + 4, MEM_BLOCK_SIZE) != 0) {
        std::printf("\nerror during verify occurred !\n");
        return false;
    }
    std::printf("Verify OK\r");
    return true;
}

// Sends the image from APP_START_ADDR on, leaving out blocks of 0xFF only;
// true when the whole image went out.
bool program_image(bool verify)
{
    std::FILE* image = read_slot.get();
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
            if (!transact(CMD_MEM_WRITE, 1000, 3)) {
                std::printf("\nWrite to uC Flash error !!!\n");
                return false;
            }
            std::printf("Bytes sent: %08.f\r", bytes_sent);
            if (verify && !verify_block()) return false;
        }
        address += static_cast<uint32_t>(count);
    }
}

// False, with the reason printed, when the image holds a byte other than
// 0xFF beyond the erased area: it would be programmed over flash that still
// holds old data. The read position is put back to the start.
bool image_fits(std::FILE* image)
{
    const uint64_t size = file_size64(image);
    if (size <= APP_IMAGE_MAX || std::fseek(image, APP_IMAGE_MAX, SEEK_SET) != 0) return true;
    bool erased_rest = true;
    for (int c; erased_rest && (c = std::fgetc(image)) != EOF;) erased_rest = c == 0xFF;
    std::clearerr(image);
    std::fseek(image, 0, SEEK_SET);
    if (erased_rest) return true;
    std::printf("\nImage too large: %.0f bytes, the application flash holds %lu bytes !\n", static_cast<double>(size),
                static_cast<unsigned long>(APP_IMAGE_MAX));
    return false;
}

}  // namespace

uint8_t firmware_download(DeviceState state, const RunOptions& options)
{
    if (!local_open_read(options.file_name)) return EXIT_FAILED;
    if (!image_fits(read_slot.get())) return EXIT_FAILED;

    if (!dev_write_signature(SIGNATURE_ADDR, SIG_UPDATE_REQUESTED)) {
        std::printf("unable to set signature ! \n\r");
        return EXIT_FAILED;
    }
    std::printf("...signature set to FW update OK\n\r");

    DeviceState result = DEV_BOOTLOADER;
    if (state == DEV_APPLICATION) {
        result = dev_run_bootloader();
        if (result == DEV_NO_ANSWER) return EXIT_FAILED;
    }

    for (uint32_t sector : APP_SECTORS)
        if (!dev_erase_sector(sector)) return EXIT_FAILED;

    if (!program_image(options.verify)) return EXIT_FAILED;

    std::printf("\n\rDownload to uC completed !\n\r");
    local_close_read();
    if (!dev_write_signature(SIGNATURE_ADDR, SIG_UPDATE_DONE)) {
        std::printf("unable to write signature!\n");
        return EXIT_FAILED;
    }
    std::printf("...OK\n\r");
    if (!dev_run_application()) return EXIT_FAILED;
    std::printf("new firmware updated OK\n");
    return result;
}
