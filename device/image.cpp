// Reading a firmware image once, before anything is sent: raw binary, or a
// text format laid out as the raw binary of the application area.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "device/image_elf.h"
#include "device/image_text.h"
#include "host/errno_text.h"
#include "host/file_size.h"
#include "link/crc32.h"
#include "host/local_file.h"
#include "quillan/image.h"

namespace quillan {

using namespace detail;

namespace {

bool ends_with(std::string_view name, std::string_view ext)
{
    if (name.size() < ext.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = name[name.size() - ext.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}

Error too_large(uint64_t size)
{
    char text[128];
    std::snprintf(text, sizeof text, "Image too large: %.0f bytes, the application flash holds %lu bytes !",
                  static_cast<double>(size), static_cast<unsigned long>(app_size));
    return make_error(Errc::image_too_large, text);
}

// "image file <fw.hex> refused, line 3: ...", or "image file <fw.hex>
// refused: no data records" for a fault of the whole file.
Error text_refused(const TextImage& text, const std::string* name)
{
    char fault[160];
    if (text.fault_line == 0) std::snprintf(fault, sizeof fault, "%s", text.fault);
    else std::snprintf(fault, sizeof fault, "line %lu: %s", static_cast<unsigned long>(text.fault_line), text.fault);
    if (!name) return make_error(Errc::image_refused, fault);
    return make_error(Errc::image_refused,
                      "image file <" + *name + "> refused" + (text.fault_line == 0 ? ": " : ", ") + fault);
}

// A failed build may leave an empty file: updating from it would erase the application.
Error empty_refused(const std::string* name)
{
    if (!name) return make_error(Errc::image_refused, "empty image, no data to program");
    return make_error(Errc::image_refused, "image file <" + *name + "> refused: empty, no data to program");
}

// Why a local file could not be used, in the system's words.
Error file_failed(Errc code, const char* doing, const std::string& path, int err)
{
    Error e = make_error(code, std::string("Could not ") + doing + " local file " + path + ": " + errno_text(err));
    e.system_error = err;
    return e;
}

// A refusal names the fault; `name`, when there is one, makes it the sentence
// the tool prints: "image file <fw.hex> refused, line 3: ..." or, for ELF,
// "image file <fw.elf> refused: ...".
Result<Image> converted(std::span<const uint8_t> bytes, ImageFormat format, const std::string* name)
{
    std::string fault;
    if (format == ImageFormat::elf) {
        ElfImage elf = elf_image_read(bytes, app_start, app_size);
        if (elf.fault.empty()) return Image{std::move(elf.bytes)};
        fault = name ? "image file <" + *name + "> refused: " + elf.fault : elf.fault;
    } else {
        TextImage text;
        if (text_image_read(bytes, format, app_start, app_size, text)) return Image{std::move(text.bytes)};
        return text_refused(text, name);
    }
    return make_error(Errc::image_refused, fault);
}

bool all_erased(std::span<const uint8_t> bytes)
{
    for (uint8_t b : bytes)
        if (b != 0xFF) return false;
    return true;
}

}  // namespace

uint32_t image_crc32(const Image& image)
{
    return crc32_final(crc32_update(CRC32_START, image.bytes.data(), image.bytes.size()));
}

const char* image_format_name(ImageFormat format)
{
    switch (format) {
    case ImageFormat::intel_hex: return "hex";
    case ImageFormat::srec: return "srec";
    case ImageFormat::elf: return "elf";
    default: return "raw";
    }
}

ImageFormat image_format_of(const std::string& file_name)
{
    const std::string_view name(file_name);
    for (const char* ext : {".hex", ".ihex"})
        if (ends_with(name, ext)) return ImageFormat::intel_hex;
    for (const char* ext : {".srec", ".s19", ".s28", ".s37", ".mot"})
        if (ends_with(name, ext)) return ImageFormat::srec;
    for (const char* ext : {".elf", ".axf", ".out"})
        if (ends_with(name, ext)) return ImageFormat::elf;
    return ImageFormat::raw;
}

namespace {

Result<Image> from_bytes(std::span<const uint8_t> bytes, ImageFormat format, const std::string* name)
{
    if (elf_magic(bytes)) format = ImageFormat::elf;
    if (format != ImageFormat::raw) return converted(bytes, format, name);
    // Raw: beyond the erased area only 0xFF may follow, which is left out.
    if (bytes.size() > app_size) {
        if (!all_erased(bytes.subspan(app_size))) return too_large(bytes.size());
        bytes = bytes.first(app_size);
    }
    if (bytes.empty()) return empty_refused(name);
    return Image{std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

Result<Image> load_image(std::span<const uint8_t> bytes, ImageFormat format) { return from_bytes(bytes, format, nullptr); }

Result<Image> load_image(std::span<const uint8_t> bytes, ImageFormat format, const std::string& name)
{
    return from_bytes(bytes, format, &name);
}

Result<Image> load_image(const std::string& path) { return load_image(path, image_format_of(path)); }

Result<Image> load_image(const std::string& path, ImageFormat format)
{
    // A text or ELF image is read to its end before the first request: a device
    // or a FIFO may never end, and a FIFO would not even open without a writer.
    std::error_code error;
    const auto kind = std::filesystem::status(path, error).type();
    if (format != ImageFormat::raw && !error && kind != std::filesystem::file_type::regular)
        return make_error(Errc::image_refused, "image file <" + path + "> refused: not a regular file");
    errno = 0;
    const LocalFile file(std::fopen(path.c_str(), "rb"));
    if (!file) return file_failed(Errc::file_open_failed, "open", path, errno);
    if (format == ImageFormat::intel_hex || format == ImageFormat::srec) {
        TextImage text;
        if (text_image_read(file.get(), format, app_start, app_size, text)) return Image{std::move(text.bytes)};
        if (text.fault_line != 0 && std::ferror(file.get())) return file_failed(Errc::file_read_failed, "read", path, errno);
        return text_refused(text, &path);
    }
    // The refusal of a raw image names its whole size, but a device such as
    // /dev/zero never ends: it is refused at its first byte that is not 0xFF.
    const bool counted = kind != std::filesystem::file_type::character && kind != std::filesystem::file_type::block;
    std::vector<uint8_t> bytes;
    const uint64_t size = file_size64(file.get());
    if (size != UINT64_MAX) bytes.reserve(static_cast<size_t>(std::min<uint64_t>(size, app_size)));
    // A raw image's tail beyond the area is looked at, not kept: it may be
    // large. A file of any name that begins with the ELF magic is ELF.
    uint8_t chunk[4096];
    uint64_t total = 0;
    bool tail_erased = true;
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
        if (total == 0 && format == ImageFormat::raw && elf_magic({chunk, n})) format = ImageFormat::elf;
        size_t keep = n;
        if (format == ImageFormat::raw && bytes.size() + n > app_size) {
            keep = app_size - bytes.size();
            for (size_t i = keep; i < n && tail_erased; ++i) {
                if (chunk[i] == 0xFF) continue;
                tail_erased = false;
                if (!counted) n = i + 1;
            }
        }
        total += n;
        bytes.insert(bytes.end(), chunk, chunk + keep);
        if (!tail_erased && !counted) break;
    }
    if (std::ferror(file.get())) return file_failed(Errc::file_read_failed, "read", path, errno);
    if (format != ImageFormat::raw) return converted(bytes, format, &path);
    if (!tail_erased) return too_large(total);
    if (bytes.empty()) return empty_refused(&path);
    return Image{std::move(bytes)};
}

}  // namespace quillan
