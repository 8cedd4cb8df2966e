// Firmware images given as ELF executables, flashed by the real binary into
// the simulated board: a good file programs exactly what the raw binary (or
// the HEX file) of the same firmware programs; a damaged one is refused with
// one line before a single request reaches the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/board_session.h"
#include "tests/fixtures/elf_file.h"

namespace {

// Builds small ELF files, has the real binary flash them into a simulated board and compares the
// outcome with a reference. One layout of parts yields both the ELF file and, through binary_of,
// the raw image it must match; the good cases run both from the same starting flash and compare
// requests and contents. The bad cases, largely patched or cut copies of that ELF file, expect one
// exact refusal line, no request and an unchanged flash. Where the ARM tools are configured, two
// more tests use files that the assembler, linker and converter wrote.
constexpr uint32_t AREA_START = 0x08010200;
constexpr uint32_t RAM = 0x20000000;

using Bytes = std::vector<uint8_t>;

// Code and constants in flash, initialised data linked to run from RAM but
// kept in flash behind the code, and a table in the second sector.
ElfLayout firmware_layout()
{
    // The 40 data bytes run at 0x20000000 but are stored at 0x08010200 + 300 = 0x0801032C, right
    // behind the 300 code bytes. The fault texts in bad_cases quote these sizes and addresses, so
    // a change here must be carried over there.
    return {{{AREA_START, AREA_START, image_bytes(300)},
             {RAM, AREA_START + 300, image_bytes(40, 5), 256},
             {0x08020000, 0x08020000, image_bytes(16, 7)}}};
}

// The raw binary of the same firmware: from the area's start, 0xFF in gaps.
Bytes binary_of(const ElfLayout& layout)
{
    Bytes image;
    // Parts are placed by load address, not run address, and may come in any order because the
    // image only grows. With firmware_layout the last part lands at 0x08020000 - 0x08010200 =
    // 65024, so the image is 65040 bytes long with 0xFF from 340 to 65023. A load address below
    // the area's start would wrap to a huge offset.
    for (const ElfPart& p : layout.parts) {
        const size_t at = p.paddr - AREA_START;
        if (image.size() < at + p.bytes.size()) image.resize(at + p.bytes.size(), 0xFF);
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<long>(at));
    }
    return image;
}

struct GoodCase {
    const char* name;
    const char* file;
    ElfLayout layout;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoodCase; without it a failing case is shown as raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

std::vector<GoodCase> good_cases()
{
    ElfLayout headers = firmware_layout();
    // The first segment then also covers the ELF header, which lies below the area. The file is
    // still good because its section headers show which bytes are data; the same layout without
    // them is one of the bad cases.
    headers.headers_in_first_segment = true;
    ElfLayout bare = firmware_layout();
    bare.sections = false;
    return {
        {"NamedElf", "fw.elf", firmware_layout()},
        {"NamedAxfUpperCase", "FW.AXF", firmware_layout()},
        {"NamedOut", "fw.out", firmware_layout()},
        // Recognised by its magic whatever the name: no longer flashed raw.
        {"NamedBinByItsMagic", "fw.bin", firmware_layout()},
        {"NoExtensionByItsMagic", "firmware", firmware_layout()},
        {"HeadersInTheFirstSegment", "fw.elf", headers},
        {"WithoutSectionHeaders", "fw.elf", bare},
    };
}

class GoodElfImage : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodElfImage, FlashesLikeItsBinary)
{
    const GoodCase& c = GetParam();
    const Bytes before = patterned_flash();
    const Flashed elf = flash_file(c.file, elf_executable(c.layout), before);
    const Flashed binary = flash_file("fw.img", binary_of(c.layout), before);

    // Status 1 is what this program returns after a successful update; a refused image gives 3.
    EXPECT_EQ(elf.run.status, 1) << elf.run.out;
    EXPECT_NE(elf.run.out.find("opening local file <" + std::string(c.file) + "> for reading...\n\r...OK\n\r"),
              std::string::npos)
        << elf.run.out;
    EXPECT_NE(elf.run.out.find("new firmware updated OK\nexit done \n\r"), std::string::npos) << elf.run.out;
    EXPECT_EQ(binary.run.status, 1) << binary.run.out;
    EXPECT_EQ(elf.requests, binary.requests);
    EXPECT_TRUE(elf.flash == binary.flash);
    // The data kept behind the code, the table in the second sector.
    const size_t data = AREA_START + 300 - FLASH_BASE_ADDR;
    // Checked against the layout directly, since two equal runs could both have misplaced a part.
    // Index 0 stands for 0x08000000, so the data is at index 0x1032C and the table at 0x20000.
    EXPECT_TRUE(Bytes(elf.flash.begin() + data, elf.flash.begin() + data + 40) == image_bytes(40, 5));
    EXPECT_TRUE(Bytes(elf.flash.begin() + 0x20000, elf.flash.begin() + 0x20010) == image_bytes(16, 7));
}

// The case name becomes the end of the test's name, so it must be unique in the list and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ImageElf, GoodElfImage, ::testing::ValuesIn(good_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    const char* file;
    Bytes content;
    // The whole text after "refused: ", compared to its last character; several are put together
    // from the file's size.
    std::string fault;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// The good firmware file with one change.
template <typename Change>
Bytes damaged(Change change, ElfLayout layout = firmware_layout())
{
    Bytes f = elf_executable(layout);
    change(f);
    return f;
}

std::vector<BadCase> bad_cases()
{
    // Section 0 is the null entry, so part n of the layout, counted from 0, is segment n and
    // section n + 1: moving elf_ph(2) gives a fault in section 3. Address faults name a section
    // while the file has section headers and a segment when it has none; a wrong file range or
    // size in a program header names the segment either way.
    const Bytes good = elf_executable(firmware_layout());
    const auto size = static_cast<uint32_t>(good.size());
    const std::string sz = std::to_string(size);
    ElfLayout bare = firmware_layout();
    bare.sections = false;
    ElfLayout headers = firmware_layout();
    headers.headers_in_first_segment = true;
    headers.sections = false;
    // The section table is the last thing in the file, 5 entries of 40 bytes, so cutting off a
    // single byte already makes it run past the end.
    const uint32_t shoff = elf_get32(good, ELF_SHOFF);
    // The ranges in the texts are inclusive. Segment 0 has 300 bytes at offset 512, so it ends at
    // 811, beyond a file cut to 0x200 + 200 = 712 bytes. An offset of 0xFFFFFFF8 with 16 bytes
    // ends at 4294967303, so the expected text also catches an end computed in 32 bits, which
    // would wrap to 7. An address fault names where the data starts, not its first byte outside:
    // 16 bytes at 0x0803FFF8 overrun the area by 8.
    return {
        {"TruncatedInTheHeader", "fw.elf", Bytes(good.begin(), good.begin() + 40),
         "file ends inside the ELF header (40 of 52 bytes)"},
        {"TruncatedInTheMagic", "fw.elf", Bytes(good.begin(), good.begin() + 3), "not an ELF file"},
        {"TruncatedInTheData", "fw.elf", Bytes(good.begin(), good.begin() + 0x200 + 200),
         "segment 0: file bytes 512 to 811 run past the end of the file (712 bytes)"},
        {"TruncatedInTheSectionTable", "fw.elf", Bytes(good.begin(), good.end() - 1),
         "section header table (offset " + std::to_string(shoff) + ", 5 entries) runs past the end of the file (" +
             std::to_string(size - 1) + " bytes)"},
        {"Class64", "fw.elf", damaged([](Bytes& f) { f[4] = 2; }), "64-bit ELF file, only 32-bit ones are read"},
        {"ClassNone", "fw.elf", damaged([](Bytes& f) { f[4] = 0; }), "unknown ELF class 0"},
        {"BigEndian", "fw.elf", damaged([](Bytes& f) { f[5] = 2; }),
         "big-endian ELF file, only little-endian ones are read"},
        {"BigEndianNamedBin", "fw.bin", damaged([](Bytes& f) { f[5] = 2; }),
         "big-endian ELF file, only little-endian ones are read"},
        {"ByteOrderUnknown", "fw.elf", damaged([](Bytes& f) { f[5] = 3; }), "unknown ELF byte order 3"},
        {"IdentVersion", "fw.elf", damaged([](Bytes& f) { f[6] = 0; }), "ELF version 0, expected 1"},
        {"HeaderVersion", "fw.elf", damaged([](Bytes& f) { elf_put32(f, ELF_VERSION, 2); }), "ELF version 2, expected 1"},
        {"Relocatable", "fw.o.elf", damaged([](Bytes& f) { elf_put16(f, ELF_TYPE, 1); }),
         "ELF type 1 (a relocatable object), not an executable"},
        {"SharedObject", "fw.elf", damaged([](Bytes& f) { elf_put16(f, ELF_TYPE, 3); }),
         "ELF type 3 (a shared object or position-independent executable), not an executable"},
        {"HeaderSize", "fw.elf", damaged([](Bytes& f) { elf_put16(f, ELF_EHSIZE, 64); }),
         "ELF header size 64, expected 52"},
        {"ProgramHeaderSize", "fw.elf", damaged([](Bytes& f) { elf_put16(f, ELF_PHENTSIZE, 56); }),
         "program header size 56, expected 32"},
        {"NoProgramHeaders", "fw.elf", damaged([](Bytes& f) { elf_put16(f, ELF_PHNUM, 0); }),
         "no program header table"},
        {"ProgramHeaderTableOutOfTheFile", "fw.elf", damaged([&](Bytes& f) { elf_put32(f, ELF_PHOFF, size - 64); }),
         "program header table (offset " + std::to_string(size - 64) + ", 4 entries) runs past the end of the file (" +
             sz + " bytes)"},
        {"SegmentOutOfTheFile", "fw.elf", damaged([&](Bytes& f) { elf_put32(f, elf_ph(2) + PH_OFFSET, size - 8); }),
         "segment 2: file bytes " + std::to_string(size - 8) + " to " + std::to_string(size + 7) +
             " run past the end of the file (" + sz + " bytes)"},
        {"SegmentOffsetWraps", "fw.elf", damaged([](Bytes& f) { elf_put32(f, elf_ph(2) + PH_OFFSET, 0xFFFFFFF8); }),
         "segment 2: file bytes 4294967288 to 4294967303 run past the end of the file (" + sz + " bytes)"},
        {"FileBytesBeyondMemory", "fw.elf", damaged([](Bytes& f) { elf_put32(f, elf_ph(0) + PH_MEMSZ, 299); }),
         "segment 0: 300 file bytes, more than its 299 bytes of memory"},
        {"DataLoadedAtItsRunAddress", "fw.elf", damaged([](Bytes& f) { elf_put32(f, elf_ph(1) + PH_PADDR, RAM); }),
         "section 2: data at 0x20000000 outside 0x08010200-0x0803ffff"},
        {"BelowTheArea", "fw.elf", damaged([](Bytes& f) { elf_put32(f, elf_ph(0) + PH_PADDR, 0x08010100); }),
         "section 1: data at 0x08010100 outside 0x08010200-0x0803ffff"},
        {"BeyondTheArea", "fw.elf", damaged([](Bytes& f) { elf_put32(f, elf_ph(2) + PH_PADDR, 0x0803FFF8); }),
         "section 3: data at 0x0803fff8 outside 0x08010200-0x0803ffff"},
        {"OverlappingSegments", "fw.elf",
         damaged([](Bytes& f) { elf_put32(f, elf_ph(2) + PH_PADDR, AREA_START + 320); }),
         "section 3: data at 0x08010340 overlaps data loaded before"},
        {"OverlappingSegmentsWithoutSections", "fw.elf",
         damaged([](Bytes& f) { elf_put32(f, elf_ph(1) + PH_PADDR, AREA_START + 296); }, bare),
         "segment 1: data at 0x08010328 overlaps data loaded before"},
        // Without section headers the loaded ELF header lies below the area.
        {"HeadersInTheFirstSegmentWithoutSections", "fw.elf", elf_executable(headers),
         "segment 0: data at 0x08010000 outside 0x08010200-0x0803ffff"},
        {"SectionOutsideItsSegment", "fw.elf", damaged([](Bytes& f) { elf_put32(f, elf_ph(2) + PH_FILESZ, 15); }),
         "section 3: not inside a loaded segment"},
        {"SectionOutOfTheFile", "fw.elf", damaged([&](Bytes& f) { elf_put32(f, elf_sh(f, 3) + SH_OFFSET, size); }),
         "section 3: file bytes " + sz + " to " + std::to_string(size + 15) + " run past the end of the file (" + sz +
             " bytes)"},
        {"SectionHeaderSize", "fw.elf", damaged([](Bytes& f) { elf_put16(f, ELF_SHENTSIZE, 64); }),
         "section header size 64, expected 40"},
        {"SectionHeadersWithoutATable", "fw.elf", damaged([](Bytes& f) { elf_put32(f, ELF_SHOFF, 0); }),
         "5 section headers without a table"},
        // A debug-only copy: the segments keep their sizes in memory only.
        {"NothingToLoad", "fw.elf", damaged([](Bytes& f) {
             // The sections have to change along with the segments: sections that still held bytes
             // would lie outside their emptied segments, which is a different fault (see
             // SectionOutsideItsSegment).
             for (uint32_t i = 0; i < 3; ++i) elf_put32(f, elf_ph(i) + PH_FILESZ, 0);
             // Type 8 is NOBITS in the ELF standard, a section without bytes in the file. The loop
             // starts at 1 to leave out the null section.
             for (uint32_t i = 1; i < 4; ++i) elf_put32(f, elf_sh(f, i) + SH_TYPE, 8);
         }),
         "no bytes to load"},
        {"HexTextNamedElf", "fw.elf", {':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F', '\n'}, "not an ELF file"},
        {"EmptyFileNamedOut", "fw.out", {}, "not an ELF file"},
    };
}

class BadElfImage : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadElfImage, IsRefusedBeforeAnythingIsSent)
{
    const BadCase& c = GetParam();
    TempDir dir;
    write_file(dir.file(c.file), c.content);
    const Bytes before = patterned_flash();
    BoardSession board(dir, {"--state", "app"}, before);
    const RunResult r = board.run({"-r", c.file, "-v"});

    EXPECT_EQ(r.status, 3) << r.out;
    const std::string refusal = "image file <" + std::string(c.file) + "> refused: " + c.fault + "\n\r";
    const size_t at = r.out.find("image file <");
    // Stops here when the line is missing, because substr below throws for npos.
    ASSERT_NE(at, std::string::npos) << r.out;
    // One line, and the run goes straight to its end.
    EXPECT_EQ(r.out.substr(at), refusal + "exit done \n\r");
    EXPECT_EQ(board.requests(), std::vector<std::string>{});
    EXPECT_TRUE(board.flash() == before);
}

INSTANTIATE_TEST_SUITE_P(ImageElf, BadElfImage, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef QUILLAN_ARM_BINUTILS
Bytes text_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The macro is put directly in front of the tool's name, so it has to end with whatever separates
// the two, such as a slash or a toolchain prefix's dash.
std::string tool(const char* name) { return std::string(QUILLAN_ARM_BINUTILS) + name; }

// Returns nothing because ASSERT_EQ needs a function returning void. The command goes through the
// shell, and a status other than 0 is a failure.
void run_tool(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Firmware assembled and linked by the toolchain: vector table and code in
// flash, initialised data run from RAM but kept in flash, zeroed data, a
// table in the second sector. The ELF file flashes exactly like the HEX file
// the toolchain converts it into.
TEST(ImageElf, ToolchainFirmwareFlashesLikeItsHexFile)
{
    TempDir dir;
    // The kinds of section matter more than the program: .data gives 20 bytes stored in flash but
    // run from RAM, .bss takes 256 bytes of RAM and none in the file, and .table sits apart from
    // the rest. Bit 0 of the reset address is set because a Cortex-M core runs Thumb code.
    write_file(dir.file("fw.s"), text_of(R"(
    .syntax unified
    .thumb
    .section .isr_vector, "a"
    .word 0x20001000
    .word reset + 1
    .text
    .thumb_func
reset:
    ldr r0, =counter
    ldr r1, [r0]
    adds r1, r1, #1
    str r1, [r0]
    b reset
    .data
counter:
    .word 0x11223344
    .ascii "initialised data"
    .bss
buffer:
    .space 256
    .section .table, "a"
    .ascii "a table in the second sector"
)"));
    // FLASH ends at 0x08010200 + 0x2FE00 = 0x08040000, just where the accepted area ends. AT>
    // FLASH gives .data a load address behind the code while its run address is in RAM; flashing
    // by the run address would be refused as outside the area.
    write_file(dir.file("fw.ld"), text_of(R"(
MEMORY {
  FLASH (rx) : ORIGIN = 0x08010200, LENGTH = 0x2FE00
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x5000
}
SECTIONS {
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text*) *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT> FLASH
  .bss (NOLOAD) : { *(.bss*) } > RAM
  .table 0x08020000 : { KEEP(*(.table)) }
}
)"));
    const std::string d = dir.path() + "/";
    run_tool(tool("as") + " -mcpu=cortex-m3 " + d + "fw.s -o " + d + "fw.o");
    run_tool(tool("ld") + " -T " + d + "fw.ld " + d + "fw.o -o " + d + "fw.elf");
    // The converter writes load addresses into the HEX file, which makes it a reference computed
    // outside the program under test.
    run_tool(tool("objcopy") + " -O ihex " + d + "fw.elf " + d + "fw.hex");

    const Bytes before = patterned_flash();
    const Flashed elf = flash_file("fw.elf", read_file(d + "fw.elf"), before);
    const Flashed hex = flash_file("fw.hex", read_file(d + "fw.hex"), before);
    EXPECT_EQ(elf.run.status, 1) << elf.run.out;
    EXPECT_EQ(hex.run.status, 1) << hex.run.out;
    EXPECT_EQ(elf.requests, hex.requests);
    EXPECT_TRUE(elf.flash == hex.flash);
    const std::string table = "a table in the second sector";
    EXPECT_TRUE(Bytes(elf.flash.begin() + 0x20000, elf.flash.begin() + 0x20000 + static_cast<long>(table.size())) ==
                Bytes(table.begin(), table.end()));
}

// A binary turned into an object by the toolchain's converter is refused as
// it is; linked to the area's start it flashes exactly like the binary.
TEST(ImageElf, ToolchainConvertedBinaryFlashesLikeTheBinary)
{
    TempDir dir;
    Bytes image = image_bytes(5000, 13);
    // A 256-byte stretch of 0xFF inside the data, the value binary_of puts in gaps: here it
    // belongs to the image, and both files have to lead to the same requests for it.
    std::fill(image.begin() + 1024, image.begin() + 1280, 0xFF);
    write_file(dir.file("fw.bin"), image);
    const std::string d = dir.path() + "/";
    run_tool(tool("objcopy") + " -I binary -O elf32-littlearm --change-addresses 0x08010200 " + d + "fw.bin " + d +
             "fw.o");
    // Linking turns the object into an executable with .data at the area's start; -e gives an
    // entry address as a number because the raw bytes define no start symbol.
    run_tool(tool("ld") + " -Tdata=0x08010200 -e 0x08010200 " + d + "fw.o -o " + d + "fw.elf");

    const Bytes before = patterned_flash();
    const Flashed binary = flash_file("fw.bin", image, before);
    const Flashed elf = flash_file("fw.elf", read_file(d + "fw.elf"), before);
    EXPECT_EQ(elf.run.status, 1) << elf.run.out;
    EXPECT_EQ(elf.requests, binary.requests);
    EXPECT_TRUE(elf.flash == binary.flash);

    TempDir object_dir;
    write_file(object_dir.file("fw.out"), read_file(d + "fw.o"));
    BoardSession board(object_dir, {"--state", "app"}, before);
    const RunResult r = board.run({"-r", "fw.out"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("image file <fw.out> refused: ELF type 1 (a relocatable object), not an executable\n\r"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(board.requests(), std::vector<std::string>{});
}
#endif

}  // namespace
