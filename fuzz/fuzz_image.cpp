// Arbitrary files into the HEX, S-record and ELF readers, each read as every
// format into the application area and into a small area: nothing is stored
// outside the image, a good image is never longer than its area, a refused one
// names a fault of one line and its line (text; a file without data records has
// no line to name), and the same file always gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/image_elf.h"
#include "device/image_text.h"
#include "quillan/image.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

bool read_image(const uint8_t* data, size_t size, ImageFormat format, uint32_t base, uint32_t area, TextImage& image)
{
    return text_image_read(std::span<const uint8_t>(data, size), format, base, area, image);
}

void check(const uint8_t* data, size_t size, ImageFormat format, uint32_t base, uint32_t area)
{
    TextImage image;
    const bool good = read_image(data, size, format, base, area, image);
    if (good) {
        if (image.fault_line != 0 || image.fault[0] != '\0') std::abort();
        if (image.bytes.size() > area) std::abort();
    } else {
        if (std::memchr(image.fault, '\0', sizeof image.fault) == nullptr || image.fault[0] == '\0') std::abort();
        if (image.fault_line == 0 && std::strcmp(image.fault, "no data records") != 0) std::abort();
    }
    TextImage again;
    if (read_image(data, size, format, base, area, again) != good || again.fault_line != image.fault_line ||
        std::strcmp(again.fault, image.fault) != 0 || (good && again.bytes != image.bytes))
        std::abort();
}

void check_elf(const uint8_t* data, size_t size, uint32_t base, uint32_t area)
{
    // A copy of its own, so that a read past the end is a read past a heap block.
    const std::vector<uint8_t> file(data, data + size);
    const ElfImage image = elf_image_read(file, base, area);
    if (image.fault.empty()) {
        if (image.bytes.empty() || image.bytes.size() > area) std::abort();
    } else {
        if (!image.bytes.empty() || image.fault.find('\n') != std::string::npos) std::abort();
    }
    const ElfImage again = elf_image_read(file, base, area);
    if (again.fault != image.fault || again.bytes != image.bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (ImageFormat format : {ImageFormat::intel_hex, ImageFormat::srec}) {
        check(data, size, format, quillan::app_start, quillan::app_size);
        check(data, size, format, 0x00000100, 64);
    }
    check_elf(data, size, quillan::app_start, quillan::app_size);
    check_elf(data, size, 0x00000100, 64);
    return 0;
}
