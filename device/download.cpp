#include "device/download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "device/image_text.h"
#include "host/file_size.h"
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

// The image as the download reads it: a raw binary straight from its file, or
// the bytes a HEX or S-record file was converted into.
struct ImageStream {
    std::FILE* file = nullptr;
    const std::vector<uint8_t>* bytes = nullptr;
    size_t at = 0;
};

size_t read_image(ImageStream& s, uint8_t* block)
{
    if (!s.bytes) return std::fread(block, 1, MEM_BLOCK_SIZE, s.file);
    const size_t n = std::min<size_t>(MEM_BLOCK_SIZE, s.bytes->size() - s.at);
    std::memcpy(block, s.bytes->data() + s.at, n);
    s.at += n;
    return n;
}

bool read_text_image(std::FILE* file, ImageFormat format, const char* file_name, TextImage& image)
{
    if (text_image_read(file, format, APP_START_ADDR, APP_END_ADDR - APP_START_ADDR, image)) return true;
    std::printf("image file <%s> refused, line %lu: %s\n\r", file_name, static_cast<unsigned long>(image.fault_line),
                image.fault);
    return false;
}

// Sends the image from APP_START_ADDR on, leaving out blocks of 0xFF only;
// true when the whole image went out.
bool program_image(Link& link, ImageStream& image, bool verify)
{
    FrameBuffer& tx_frame = link.tx_frame;
    uint32_t address = APP_START_ADDR;
    double bytes_sent = 0;
    for (;;) {
        uint8_t* block = tx_frame.data() + 4;
        const size_t count = read_image(image, block);
        if (count < MEM_BLOCK_SIZE) {
            if (image.file && std::ferror(image.file)) {
                std::printf("\n\rError reading binary file !\n\r");
                return false;
            }
            if (count == 0 && (image.bytes || std::feof(image.file))) return true;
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

bool download_image_acceptable(const char* file_name)
{
    const ImageFormat format = image_format_of(file_name);
    // A text image is read to its end before the first request: a device or a
    // FIFO may never end, and a FIFO would not even open without a writer.
    std::error_code error;
    const auto kind = std::filesystem::status(file_name, error).type();
    if (format != ImageFormat::raw && !error && kind != std::filesystem::file_type::regular) {
        std::printf("image file <%s> refused: not a regular file\n\r", file_name);
        return false;
    }
    const LocalFile file(std::fopen(file_name, "rb"));
    if (!file) return true;
    if (format == ImageFormat::raw) return image_fits(file.get());
    TextImage image;
    return read_text_image(file.get(), format, file_name, image);
}

DownloadResult firmware_download(Link& link, DeviceState state, const char* image_name, bool verify)
{
    constexpr DownloadResult failed{false, DEV_NO_ANSWER};
    LocalFile file = local_open_read(image_name);
    if (!file) return failed;
    // A text image is converted from the file just opened, a raw image
    // checked in place (each once more, as the file may have changed since
    // the run began).
    ImageStream image{file.get()};
    TextImage text;
    const ImageFormat format = image_format_of(image_name);
    if (format != ImageFormat::raw) {
        if (!read_text_image(file.get(), format, image_name, text)) return failed;
        image.bytes = &text.bytes;
    } else if (!image_fits(file.get())) {
        return failed;
    }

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

    if (!program_image(link, image, verify)) return failed;

    std::printf("\n\rDownload to uC completed !\n\r");
    file.reset();
    if (!dev_write_signature(link, SIGNATURE_ADDR, SIG_UPDATE_DONE)) {
        std::printf("unable to write signature!\n");
        return failed;
    }
    std::printf("...OK\n\r");
    if (!dev_run_application(link)) return failed;
    std::printf("new firmware updated OK\n");
    return {true, result};
}
