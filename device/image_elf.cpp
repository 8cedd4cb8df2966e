/*
 * Turns a 32-bit little-endian ELF executable into the flat bytes of one flash area.
 * elf_image_read runs the checks in an order that matters, since later ones read fields whose
 * presence earlier ones have proved. Program headers become a list of segments, and each loadable
 * section is then placed through the segment that holds it; without a section header table the
 * segments are loaded whole. The steps share one Reader, and the first to fail writes its text
 * into the image's fault and returns false, which ends the chain.
 */
#include "device/image_elf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "device/image_area.h"

namespace quillan::detail {

namespace {

constexpr uint8_t MAGIC[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint8_t ELFDATA2MSB = 2;
constexpr uint32_t EV_CURRENT = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t PN_XNUM = 0xFFFF;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_NULL = 0;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHF_ALLOC = 0x2;

// Entry sizes fixed by the 32-bit ELF layout. The size fields in the file must equal them, which
// is what lets the readers below use constant field offsets and strides.
constexpr uint32_t EHDR_SIZE = 52;
constexpr uint32_t PHDR_SIZE = 32;
constexpr uint32_t SHDR_SIZE = 40;

// A PT_LOAD entry whose file bytes read_segments has found to lie inside the file. vaddr serves to
// match sections to the segment, paddr decides where the bytes land in the area, and index is the
// place in the program header table, kept for fault texts.
struct Segment {
    uint32_t index;
    uint32_t offset;
    uint32_t filesz;
    uint32_t vaddr;
    uint32_t memsz;
    uint32_t paddr;
};

struct Reader {
    std::span<const uint8_t> file;
    ElfImage& image;
    ImageArea area;
};

// Returns false so that a check can set the fault and leave in one statement. Text beyond 159
// characters is cut, still with its terminator.
[[gnu::format(printf, 2, 3)]] bool fail(Reader& r, const char* format, ...)
{
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    r.image.fault = text;
    return false;
}

// Callers have checked that the field lies inside the file.
uint16_t le16(std::span<const uint8_t> b, uint64_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

uint32_t le32(std::span<const uint8_t> b, uint64_t at)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(b[at + 3]) << 24;
}

double file_bytes(const Reader& r) { return static_cast<double>(r.file.size()); }

// Callers pass 32-bit fields or products formed in 64 bits, so the sum cannot wrap: offset
// 0xFFFFFFF0 with length 0x20 gives 0x100000010 and is refused, where 32 bits would give 0x10 and
// pass.
bool beyond_file(const Reader& r, uint64_t offset, uint64_t length) { return offset + length > r.file.size(); }

// The file bytes [offset, offset + length) loaded at `address`; `what` and
// `index` name the segment or section in a fault.
bool load(Reader& r, const char* what, uint32_t index, uint32_t offset, uint32_t length, uint32_t address)
{
    // subspan does not check its range, so offset and length must have passed beyond_file first.
    const ImageArea::Placed placed = r.area.put(address, r.file.subspan(offset, length));
    if (placed.result == ImageArea::Put::outside)
        return fail(r, "%s %lu: data at 0x%08lx outside 0x%08lx-0x%08lx", what, static_cast<unsigned long>(index),
                    static_cast<unsigned long>(address), static_cast<unsigned long>(r.area.first()),
                    static_cast<unsigned long>(r.area.last()));
    if (placed.result == ImageArea::Put::overlap)
        return fail(r, "%s %lu: data at 0x%08lx overlaps data loaded before", what, static_cast<unsigned long>(index),
                    static_cast<unsigned long>(placed.overlap_at));
    return true;
}

bool check_ident(Reader& r)
{
    const std::span<const uint8_t> f = r.file;
    if (!elf_magic(f)) return fail(r, "not an ELF file");
    // Seven bytes are enough for the class, byte order and version tests. The full header length
    // is asked for only after them, so that a short file of another class is still named as such.
    if (f.size() < 7)
        return fail(r, "file ends inside the ELF header (%.0f of %lu bytes)", file_bytes(r),
                    static_cast<unsigned long>(EHDR_SIZE));
    if (f[4] == ELFCLASS64) return fail(r, "64-bit ELF file, only 32-bit ones are read");
    if (f[4] != ELFCLASS32) return fail(r, "unknown ELF class %u", static_cast<unsigned>(f[4]));
    if (f[5] == ELFDATA2MSB) return fail(r, "big-endian ELF file, only little-endian ones are read");
    if (f[5] != ELFDATA2LSB) return fail(r, "unknown ELF byte order %u", static_cast<unsigned>(f[5]));
    if (f[6] != EV_CURRENT) return fail(r, "ELF version %u, expected 1", static_cast<unsigned>(f[6]));
    if (f.size() < EHDR_SIZE)
        return fail(r, "file ends inside the ELF header (%.0f of %lu bytes)", file_bytes(r),
                    static_cast<unsigned long>(EHDR_SIZE));
    return true;
}

const char* type_name(uint16_t type)
{
    switch (type) {
    case 0: return "no file type";
    case 1: return "a relocatable object";
    case 3: return "a shared object or position-independent executable";
    case 4: return "a core dump";
    default: return "unknown";
    }
}

// Must follow check_ident, which makes sure of the 52 header bytes and the byte order that these
// reads rely on.
bool check_header(Reader& r)
{
    const std::span<const uint8_t> f = r.file;
    const uint16_t type = le16(f, 16);
    if (type != ET_EXEC)
        return fail(r, "ELF type %u (%s), not an executable", static_cast<unsigned>(type), type_name(type));
    const uint32_t version = le32(f, 20);
    if (version != EV_CURRENT) return fail(r, "ELF version %lu, expected 1", static_cast<unsigned long>(version));
    const uint16_t ehsize = le16(f, 40);
    if (ehsize != EHDR_SIZE)
        return fail(r, "ELF header size %u, expected %lu", static_cast<unsigned>(ehsize), static_cast<unsigned long>(EHDR_SIZE));
    return true;
}

// The PT_LOAD segments that carry file bytes.
bool read_segments(Reader& r, std::vector<Segment>& segments)
{
    const std::span<const uint8_t> f = r.file;
    const uint32_t phoff = le32(f, 28);
    const uint16_t phentsize = le16(f, 42);
    const uint16_t phnum = le16(f, 44);
    if (phnum == 0 || phoff == 0) return fail(r, "no program header table");
    if (phnum == PN_XNUM) return fail(r, "program header count kept in the section headers (65535 or more)");
    if (phentsize != PHDR_SIZE)
        return fail(r, "program header size %u, expected %lu", static_cast<unsigned>(phentsize),
                    static_cast<unsigned long>(PHDR_SIZE));
    if (beyond_file(r, phoff, static_cast<uint64_t>(phnum) * PHDR_SIZE))
        return fail(r, "program header table (offset %lu, %u entries) runs past the end of the file (%.0f bytes)",
                    static_cast<unsigned long>(phoff), static_cast<unsigned>(phnum), file_bytes(r));
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint64_t at = phoff + static_cast<uint64_t>(i) * PHDR_SIZE;
        if (le32(f, at) != PT_LOAD) continue;
        // The values follow the member order of Segment, not that of the file, where the physical
        // address at 12 comes before the file size at 16.
        const Segment s{i, le32(f, at + 4), le32(f, at + 16), le32(f, at + 8), le32(f, at + 20), le32(f, at + 12)};
        if (s.filesz == 0) continue;  // memory only, zeroed by the firmware itself
        if (s.filesz > s.memsz)
            return fail(r, "segment %lu: %lu file bytes, more than its %lu bytes of memory", static_cast<unsigned long>(i),
                        static_cast<unsigned long>(s.filesz), static_cast<unsigned long>(s.memsz));
        if (beyond_file(r, s.offset, s.filesz))
            return fail(r, "segment %lu: file bytes %lu to %lu run past the end of the file (%.0f bytes)",
                        static_cast<unsigned long>(i), static_cast<unsigned long>(s.offset),
                        static_cast<unsigned long>(static_cast<uint64_t>(s.offset) + s.filesz - 1), file_bytes(r));
        segments.push_back(s);
    }
    return true;
}

// Loads the allocated sections with file bytes, each from the segment that
// holds it. False with the fault set, or true with `has_sections` telling
// whether the file has a section header table at all.
bool load_sections(Reader& r, const std::vector<Segment>& segments, bool& has_sections)
{
    const std::span<const uint8_t> f = r.file;
    const uint32_t shoff = le32(f, 32);
    const uint16_t shentsize = le16(f, 46);
    uint32_t shnum = le16(f, 48);
    has_sections = shoff != 0;
    if (!has_sections) {
        if (shnum != 0) return fail(r, "%lu section headers without a table", static_cast<unsigned long>(shnum));
        return true;
    }
    if (shentsize != SHDR_SIZE)
        return fail(r, "section header size %u, expected %lu", static_cast<unsigned>(shentsize),
                    static_cast<unsigned long>(SHDR_SIZE));
    // With 65280 sections or more the count is kept in the first entry.
    if (shnum == 0) {
        if (beyond_file(r, shoff, SHDR_SIZE))
            return fail(r, "section header table (offset %lu) runs past the end of the file (%.0f bytes)",
                        static_cast<unsigned long>(shoff), file_bytes(r));
        // Offset 20 is the size field of the first entry. If that is zero too, the loop places
        // nothing and elf_image_read ends with its fault for nothing to load.
        shnum = le32(f, static_cast<uint64_t>(shoff) + 20);
    }
    if (beyond_file(r, shoff, static_cast<uint64_t>(shnum) * SHDR_SIZE))
        return fail(r, "section header table (offset %lu, %lu entries) runs past the end of the file (%.0f bytes)",
                    static_cast<unsigned long>(shoff), static_cast<unsigned long>(shnum), file_bytes(r));
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint64_t at = shoff + static_cast<uint64_t>(i) * SHDR_SIZE;
        const uint32_t type = le32(f, at + 4);
        const uint32_t flags = le32(f, at + 8);
        const uint32_t offset = le32(f, at + 16);
        const uint32_t length = le32(f, at + 20);
        // Debug data and symbol tables are normally not allocated, and NOBITS sections such as
        // .bss occupy no file bytes, so none of them belongs in flash.
        if (type == SHT_NULL || type == SHT_NOBITS || !(flags & SHF_ALLOC) || length == 0) continue;
        if (beyond_file(r, offset, length))
            return fail(r, "section %lu: file bytes %lu to %lu run past the end of the file (%.0f bytes)",
                        static_cast<unsigned long>(i), static_cast<unsigned long>(offset),
                        static_cast<unsigned long>(static_cast<uint64_t>(offset) + length - 1), file_bytes(r));
        const uint32_t address = le32(f, at + 12);
        const Segment* holder = nullptr;
        // Keeps two faults apart: no segment covers the section's file bytes, or one does but at
        // other addresses.
        bool in_file_range = false;
        for (const Segment& s : segments) {
            if (offset < s.offset || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(s.offset) + s.filesz)
                continue;
            in_file_range = true;
            // Segments may share file bytes: the one whose addresses hold the
            // section at the same place places it.
            if (address >= s.vaddr && address - s.vaddr == offset - s.offset) {
                holder = &s;
                break;
            }
        }
        if (!in_file_range) return fail(r, "section %lu: not inside a loaded segment", static_cast<unsigned long>(i));
        if (!holder)
            return fail(r, "section %lu: address 0x%08lx lies in no segment that holds its file bytes",
                        static_cast<unsigned long>(i), static_cast<unsigned long>(address));
        // The distance into the segment is carried over to its physical address. With a segment at
        // offset 0x3000 and physical address 0x08014000, a section at offset 0x3010 is put at
        // 0x08014010, even if its own address is in RAM.
        if (!load(r, "section", i, offset, length, holder->paddr + (offset - holder->offset))) return false;
    }
    return true;
}

}  // namespace

bool elf_magic(std::span<const uint8_t> head)
{
    return head.size() >= sizeof MAGIC && std::memcmp(head.data(), MAGIC, sizeof MAGIC) == 0;
}

ElfImage elf_image_read(std::span<const uint8_t> file, uint32_t base, uint32_t size)
{
    ElfImage image;
    Reader r{file, image, ImageArea(base, size)};
    std::vector<Segment> segments;
    bool has_sections = false;
    // The chain stops at the first failed step, which keeps its fault from being overwritten and
    // later steps from reading unchecked fields.
    bool good = check_ident(r) && check_header(r) && read_segments(r, segments) &&
                load_sections(r, segments, has_sections);
    // Nothing tells headers from firmware here, so file headers mapped into a segment are loaded
    // with it, or refused when they lie outside the area.
    if (good && !has_sections)
        for (const Segment& s : segments)
            if (!(good = load(r, "segment", s.index, s.offset, s.filesz, s.paddr))) break;
    // The area is still empty when a file without sections has no segment with file bytes, or when
    // a section table names no allocated section with contents.
    if (good && r.area.empty()) good = fail(r, "no bytes to load");
    // On a fault the bytes stay empty, even if part of the area had been filled.
    if (good) image.bytes = r.area.take();
    return image;
}

}  // namespace quillan::detail
