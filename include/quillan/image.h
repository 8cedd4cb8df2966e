// Firmware images: raw binary, Intel HEX, Motorola S-records and ELF, read
// strictly into the bytes of the application area before anything is sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillan/export.h"
#include "quillan/result.h"

namespace QUILLAN_API quillan {

constexpr uint32_t app_start = 0x08010200;
constexpr uint32_t app_end = 0x08040000;  // the end of the second erased sector
constexpr uint32_t app_size = app_end - app_start;

enum class ImageFormat : uint8_t { raw, intel_hex, srec, elf };

// By the file name's extension in any letter case: .hex/.ihex, .srec/.s19/
// .s28/.s37/.mot, .elf/.axf/.out; anything else is raw (ELF also by its magic).
ImageFormat image_format_of(const std::string& name);
// "raw", "hex", "srec", "elf": the format's name in records and messages.
const char* image_format_name(ImageFormat format);

struct Image {
    // From app_start on, as a raw binary of the area would be: 0xFF in gaps.
    std::vector<uint8_t> bytes;
};

// The CRC-32 of the image's bytes (as zip and most tools compute it), to tell
// one image from another in a run's summary.
uint32_t image_crc32(const Image& image);

// Reads the file once. A refusal's message is one line naming the file and
// the fault ("image file <fw.hex> refused, line 3: checksum 0x4F, expected
// 0x4E"); image_too_large's names the file's size. An image with no data to
// program (an empty file, a text file without data records) is refused. A
// file that cannot be opened or read fails with file_open_failed or
// file_read_failed, the message naming the file and the system's reason
// ("Could not open local file fw.bin: No such file or directory").
Result<Image> load_image(const std::string& path);
// The same with the format given rather than taken from the name.
Result<Image> load_image(const std::string& path, ImageFormat format);
// The same from bytes in memory (a refusal names only the fault); ELF is
// taken by its magic whatever `format` says.
Result<Image> load_image(std::span<const uint8_t> bytes, ImageFormat format);
// The same, its refusals naming the file `name` as the path form's do.
Result<Image> load_image(std::span<const uint8_t> bytes, ImageFormat format, const std::string& name);

}  // namespace quillan
