#include "device/download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "device/image_elf.h"
#include "device/image_text.h"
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
    if (!transact(link, CMD_MEM_READ, 1000, 3) || !mem_read_reply_whole(link.rx_frame) ||
        std::memcmp(link.rx_frame.data(), verify_copy.data() + 4, MEM_BLOCK_SIZE) != 0) {
        std::printf("\nerror during verify occurred !\n");
        return false;
    }
    std::printf("Verify OK\r");
    return true;
}

// The image as the download sends it, block by block, from the bytes read
// before the first request.
struct ImageStream {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
};

size_t read_image(ImageStream& s, uint8_t* block)
{
    const size_t n = std::min<size_t>(MEM_BLOCK_SIZE, s.bytes.size() - s.at);
    std::memcpy(block, s.bytes.data() + s.at, n);
    s.at += n;
    return n;
}

// The name's format; a file of any other name that begins with the ELF magic
// is ELF too. Only a file that can be read again from its start is looked into.
ImageFormat format_of(std::FILE* file, const char* file_name)
{
    const ImageFormat format = image_format_of(file_name);
    if (format != ImageFormat::raw || std::fseek(file, 0, SEEK_SET) != 0) return format;
    uint8_t head[4];
    const size_t n = std::fread(head, 1, sizeof head, file);
    std::clearerr(file);
    if (std::fseek(file, 0, SEEK_SET) != 0) return format;
    return elf_magic({head, n}) ? ImageFormat::elf : format;
}

bool read_whole(std::FILE* file, std::vector<uint8_t>& content)
{
    uint8_t chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) content.insert(content.end(), chunk, chunk + n);
    return !std::ferror(file);
}

// Converts a HEX, S-record or ELF image into the bytes of the application
// area, or prints why it is refused.
bool convert_image(std::FILE* file, ImageFormat format, const char* file_name, std::vector<uint8_t>& bytes)
{
    if (format == ImageFormat::elf) {
        std::vector<uint8_t> content;
        ElfImage image;
        if (!read_whole(file, content))
            image.fault = "read error";
        else
            image = elf_image_read(content, APP_START_ADDR, APP_IMAGE_MAX);
        if (!image.fault.empty()) {
            std::printf("image file <%s> refused: %s\n\r", file_name, image.fault.c_str());
            return false;
        }
        bytes = std::move(image.bytes);
        return true;
    }
    TextImage image;
    if (!text_image_read(file, format, APP_START_ADDR, APP_IMAGE_MAX, image)) {
        std::printf("image file <%s> refused, line %lu: %s\n\r", file_name, static_cast<unsigned long>(image.fault_line),
                    image.fault);
        return false;
    }
    bytes = std::move(image.bytes);
    return true;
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
        if (count == 0) return true;
        std::memset(block + count, 0xFF, MEM_BLOCK_SIZE - count);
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

// Reads a raw image whole, as far as it can go into the erased area; beyond
// that it may hold only 0xFF (flash that still holds old data would be
// programmed over). What is read is what is checked and later sent, also from
// a pipe, whose size nothing tells beforehand, or from a file still being
// written. False, with the reason printed, when it is refused.
bool read_raw_image(std::FILE* file, const char* file_name, std::vector<uint8_t>& bytes)
{
    bytes.resize(APP_IMAGE_MAX);
    bytes.resize(std::fread(bytes.data(), 1, APP_IMAGE_MAX, file));
    uint64_t size = bytes.size();
    bool erased_rest = true;
    // The refusal names the whole size, but a device such as /dev/zero never
    // ends: it is refused at its first byte that is not 0xFF.
    std::error_code error;
    const auto kind = std::filesystem::status(file_name, error).type();
    const bool counted = kind != std::filesystem::file_type::character && kind != std::filesystem::file_type::block;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        ++size;
        erased_rest = erased_rest && c == 0xFF;
        if (!erased_rest && !counted) break;
    }
    if (std::ferror(file)) {
        std::printf("\n\rError reading binary file !\n\r");
        return false;
    }
    if (erased_rest) return true;
    std::printf("\nImage too large: %.0f bytes, the application flash holds %lu bytes !\n", static_cast<double>(size),
                static_cast<unsigned long>(APP_IMAGE_MAX));
    return false;
}

}  // namespace

bool download_image_load(const char* file_name, FirmwareImage& image)
{
    image = FirmwareImage{};
    // A text or ELF image is read to its end before the first request: a device
    // or a FIFO may never end, and a FIFO would not even open without a writer.
    std::error_code error;
    const auto kind = std::filesystem::status(file_name, error).type();
    if (image_format_of(file_name) != ImageFormat::raw && !error && kind != std::filesystem::file_type::regular) {
        std::printf("image file <%s> refused: not a regular file\n\r", file_name);
        return false;
    }
    const LocalFile file(std::fopen(file_name, "rb"));
    if (!file) return true;  // the download says so at its start
    image.opened = true;
    const ImageFormat format = format_of(file.get(), file_name);
    if (format == ImageFormat::raw) return read_raw_image(file.get(), file_name, image.bytes);
    return convert_image(file.get(), format, file_name, image.bytes);
}

DownloadResult firmware_download(Link& link, DeviceState state, const char* image_name, const FirmwareImage& image,
                                 bool verify)
{
    constexpr DownloadResult failed{false, DEV_NO_ANSWER};
    local_report_open_read(image_name, image.opened);
    if (!image.opened) return failed;
    ImageStream stream{image.bytes};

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

    if (!program_image(link, stream, verify)) return failed;

    std::printf("\n\rDownload to uC completed !\n\r");
    if (!dev_write_signature(link, SIGNATURE_ADDR, SIG_UPDATE_DONE)) {
        std::printf("unable to write signature!\n");
        return failed;
    }
    std::printf("...OK\n\r");
    if (!dev_run_application(link)) return failed;
    std::printf("new firmware updated OK\n");
    return {true, result};
}
