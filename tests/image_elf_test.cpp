// The ELF image reader on its own: where bytes land, and that no prefix or
// field of a file makes it read outside the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/image_elf.h"
#include "tests/fixtures/elf_file.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t BASE = 0x08010200;
constexpr uint32_t AREA = 0x2FE00;

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

ElfLayout firmware()
{
    return {{{BASE, BASE, pattern(300, 1)},
             {0x20000000, BASE + 300, pattern(40, 2), 256},
             {0x08020000, 0x08020000, pattern(16, 3)}}};
}

// Each part at its physical address from BASE, 0xFF between them.
Bytes expected(const ElfLayout& layout)
{
    Bytes image;
    for (const ElfPart& p : layout.parts) {
        const size_t at = p.paddr - BASE;
        if (image.size() < at + p.bytes.size()) image.resize(at + p.bytes.size(), 0xFF);
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<long>(at));
    }
    return image;
}

TEST(ImageElf, PartsLandAtTheirPhysicalAddresses)
{
    for (bool sections : {true, false}) {
        ElfLayout layout = firmware();
        layout.sections = sections;
        const ElfImage image = elf_image_read(elf_executable(layout), BASE, AREA);
        EXPECT_EQ(image.fault, "");
        EXPECT_EQ(image.bytes.size(), 0x08020010u - BASE);
        EXPECT_TRUE(image.bytes == expected(layout)) << sections;
    }
}

// The headers a linker maps into the first segment, and the zeros behind
// them, are no firmware.
TEST(ImageElf, OnlySectionBytesLoadFromASegmentCarryingTheHeaders)
{
    ElfLayout layout = firmware();
    layout.headers_in_first_segment = true;
    const Bytes file = elf_executable(layout);
    ASSERT_EQ(elf_get32(file, elf_ph(0) + PH_PADDR), BASE - 0x200);
    const ElfImage image = elf_image_read(file, BASE, AREA);
    EXPECT_EQ(image.fault, "");
    EXPECT_TRUE(image.bytes == expected(layout));
}

// Segments may share file bytes: a section is placed through the segment
// whose addresses hold it, and one that no such segment holds is refused.
TEST(ImageElf, SectionsGoThroughTheSegmentThatHoldsTheirAddress)
{
    ElfLayout layout = firmware();
    layout.parts[1].paddr = BASE + 0x400;
    Bytes file = elf_executable(layout);
    // The first segment's file range grows over the second part's bytes.
    const uint32_t first = elf_ph(0);
    const uint32_t second_end = elf_get32(file, elf_ph(1) + PH_OFFSET) + elf_get32(file, elf_ph(1) + PH_FILESZ);
    const uint32_t grown = second_end - elf_get32(file, first + PH_OFFSET);
    elf_put32(file, first + PH_FILESZ, grown);
    elf_put32(file, first + PH_MEMSZ, grown);
    ElfImage image = elf_image_read(file, BASE, AREA);
    EXPECT_EQ(image.fault, "");
    EXPECT_TRUE(image.bytes == expected(layout));

    constexpr uint32_t SH_ADDR = 12;
    elf_put32(file, elf_sh(file, 2) + SH_ADDR, 0x30000000);
    image = elf_image_read(file, BASE, AREA);
    EXPECT_EQ(image.fault, "section 2: address 0x30000000 lies in no segment that holds its file bytes");
    EXPECT_TRUE(image.bytes.empty());
}

TEST(ImageElf, AreaEdgesAreExact)
{
    const ElfLayout last = {{{0x100 + 48, 0x100 + 48, pattern(16, 4)}}};
    const ElfImage fits = elf_image_read(elf_executable(last), 0x100, 64);
    EXPECT_EQ(fits.fault, "");
    EXPECT_EQ(fits.bytes.size(), 64u);
    const ElfLayout over = {{{0x100 + 49, 0x100 + 49, pattern(16, 4)}}};
    EXPECT_EQ(elf_image_read(elf_executable(over), 0x100, 64).fault, "section 1: data at 0x00000131 outside 0x00000100-0x0000013f");
    const ElfLayout under = {{{0xFF, 0xFF, pattern(16, 4)}}};
    EXPECT_EQ(elf_image_read(elf_executable(under), 0x100, 64).fault, "section 1: data at 0x000000ff outside 0x00000100-0x0000013f");
    // A segment that runs past 4 GiB.
    const ElfLayout wraps = {{{0xFFFFFFF8, 0xFFFFFFF8, pattern(16, 4)}}, false};
    EXPECT_EQ(elf_image_read(elf_executable(wraps), 0xFFFFFF00, 0xFF).fault,
              "segment 0: data at 0xfffffff8 outside 0xffffff00-0xfffffffe");
}

// Every prefix of a good file, and every byte of its headers set to each of a
// few values, is read without reading outside the file (the sanitizers
// watch), and a refusal is one line.
TEST(ImageElf, DamagedFilesAreRefusedWithOneLine)
{
    const Bytes good = elf_executable(firmware());
    const auto check = [](const Bytes& file) {
        const ElfImage image = elf_image_read(file, BASE, AREA);
        if (image.fault.empty()) {
            EXPECT_LE(image.bytes.size(), AREA);
        } else {
            EXPECT_TRUE(image.bytes.empty());
            EXPECT_EQ(image.fault.find('\n'), std::string::npos);
        }
        return image.fault.empty();
    };
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(check(Bytes(good.begin(), good.begin() + static_cast<long>(n)))) << n;
    const uint32_t shoff = elf_get32(good, ELF_SHOFF);
    std::vector<size_t> header_bytes;
    for (size_t at = 0; at < 0x200; ++at) header_bytes.push_back(at);
    for (size_t at = shoff; at < good.size(); ++at) header_bytes.push_back(at);
    for (size_t at : header_bytes)
        for (uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            Bytes f = good;
            f[at] = v;
            check(f);
        }
}

}  // namespace
