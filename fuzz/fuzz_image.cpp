// Arbitrary files into the HEX and S-record reader, each read as both formats
// into the application area and into a small area: nothing is stored outside
// the image, a good image is never longer than its area, a refused one names a
// line and a fault, and the same file always gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/image_text.h"
#include "quillan/image.h"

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
        if (image.fault_line == 0 || image.fault[0] == '\0') std::abort();
        if (std::memchr(image.fault, '\0', sizeof image.fault) == nullptr) std::abort();
    }
    TextImage again;
    if (read_image(data, size, format, base, area, again) != good || again.fault_line != image.fault_line ||
        std::strcmp(again.fault, image.fault) != 0 || (good && again.bytes != image.bytes))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (ImageFormat format : {ImageFormat::intel_hex, ImageFormat::srec}) {
        check(data, size, format, quillan::app_start, quillan::app_size);
        check(data, size, format, 0x00000100, 64);
    }
    return 0;
}
