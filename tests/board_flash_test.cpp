// The simulated board's flash: sector map, erase, AND-programming, what each
// state may write, reads outside the flash, stuck bytes, the image file.
#include <gtest/gtest.h>

#include <vector>

#include "sim/flash.h"
#include "tests/fixtures/process.h"

namespace {

// Drives the flash model through its free functions, each test on a Flash of its own, and checks
// the outcome in the raw bytes of mem or through the read functions. A new Flash is erased, all
// 0xFF, so tests of programming write zeros and count them, while the erase tests start from an
// all-zero flash and count 0xFF. Counting over the whole memory also catches changes far from the
// address under test.
constexpr uint32_t FLASH_END = FLASH_BASE + FLASH_SIZE;

// Has no range check: an address below FLASH_BASE would wrap to a huge index, so callers must stay
// inside the flash.
uint8_t at(const Flash& f, uint32_t addr) { return f.mem[addr - FLASH_BASE]; }

Flash zeroed()
{
    Flash f;
    std::fill(f.mem.begin(), f.mem.end(), 0x00);
    return f;
}

TEST(BoardFlash, SectorMapCoversTheFlashWithoutGaps)
{
    const struct {
        uint32_t start, size;
    } expected[] = {
        {0x08000000, 16 * 1024},  {0x08004000, 16 * 1024},  {0x08008000, 16 * 1024},  {0x0800C000, 16 * 1024},
        {0x08010000, 64 * 1024},  {0x08020000, 128 * 1024}, {0x08040000, 128 * 1024}, {0x08060000, 128 * 1024},
        {0x08080000, 128 * 1024}, {0x080A0000, 128 * 1024}, {0x080C0000, 128 * 1024}, {0x080E0000, 128 * 1024},
    };
    // Each sector must start where the one before ended: 0x0800C000 plus 16 KiB gives 0x08010000,
    // the start of the 64 KiB sector. The last one has to end at FLASH_END.
    uint32_t next = FLASH_BASE;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.start);
        const FlashSector* s = flash_sector_at(e.start);
        // Must stop the test here, as s is dereferenced next.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->start, next);
        EXPECT_EQ(s->size, e.size);
        next = s->start + s->size;
    }
    EXPECT_EQ(next, FLASH_END);
}

TEST(BoardFlash, EraseSetsExactlyTheSectorThatStartsAtTheAddress)
{
    for (const FlashSector& s : FLASH_SECTORS) {
        SCOPED_TRACE(s.start);
        Flash f = zeroed();
        ASSERT_TRUE(flash_erase(f, s.start));
        EXPECT_EQ(at(f, s.start), 0xFF);
        EXPECT_EQ(at(f, s.start + s.size - 1), 0xFF);
        // The edge checks alone would miss an erase that also reached a distant sector; the total
        // does not.
        EXPECT_EQ(std::count(f.mem.begin(), f.mem.end(), 0xFF), static_cast<long>(s.size));
        // The first sector has no byte before it and the last none after it, so at() would index
        // outside mem without these two conditions.
        if (s.start > FLASH_BASE) {
            EXPECT_EQ(at(f, s.start - 1), 0x00);
        }
        if (s.start + s.size < FLASH_END) {
            EXPECT_EQ(at(f, s.start + s.size), 0x00);
        }
    }
}

TEST(BoardFlash, EraseOfAnyOtherAddressChangesNothing)
{
    // Holds addresses inside a sector as well as outside the flash: 0x0801FFFF is the last byte of
    // the 64 KiB sector, and 0x08030000 is the middle of the 128 KiB sector at 0x08020000, aligned
    // but not a start.
    for (uint32_t addr : {0x08000001u, 0x08010100u, 0x0801FFFFu, 0x08010200u, 0x08030000u, FLASH_END, 0x07FFC000u,
                          0x00000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(addr);
        Flash f = zeroed();
        EXPECT_FALSE(flash_erase(f, addr));
        EXPECT_EQ(std::count(f.mem.begin(), f.mem.end(), 0x00), static_cast<long>(FLASH_SIZE));
    }
}

TEST(BoardFlash, ProgrammingCanOnlyClearBits)
{
    const struct {
        uint8_t before, data, after;
    } cases[] = {
        {0xFF, 0x5A, 0x5A},  // erased takes the data
        {0x5A, 0x0F, 0x0A},  // a second write clears more bits
        {0x0A, 0xFF, 0x0A},  // but sets none
        {0x00, 0xFF, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        Flash f;
        // Offset 0x10200 is address 0x08010200. The old value is set directly, since programming
        // could not be relied on to produce it.
        f.mem[0x10200] = c.before;
        ASSERT_TRUE(flash_program(f, 0x08010200, &c.data, 1));
        EXPECT_EQ(at(f, 0x08010200), c.after);
        // A count of 1 must leave the next byte erased.
        EXPECT_EQ(at(f, 0x08010201), 0xFF);
    }
}

TEST(BoardFlash, ProgrammingThatLeavesTheFlashStoresNothing)
{
    // For 0xFFFFFFFE with count 4 the 32-bit sum is 2, which lies below FLASH_END, so a check of
    // the end alone would let it through.
    const struct {
        uint32_t addr, count;
        bool stored;
    } cases[] = {
        {FLASH_BASE, 4, true},
        {FLASH_END - 4, 4, true},
        {FLASH_END - 4, 5, false},  // runs past the end
        {FLASH_BASE - 1, 2, false},  // starts before it
        {FLASH_END, 1, false},
        {0xFFFFFFFE, 4, false},  // wraps to address 0
        {0x20000000, 4, false},
    };
    const std::vector<uint8_t> zeros(8, 0x00);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        Flash f;
        EXPECT_EQ(flash_program(f, c.addr, zeros.data(), c.count), c.stored);
        // A write that is partly inside must store nothing at all, not just the bytes that fit.
        EXPECT_EQ(std::count(f.mem.begin(), f.mem.end(), 0x00), c.stored ? static_cast<long>(c.count) : 0);
    }
}

TEST(BoardFlash, BootloaderWritesAnywhereInFlashApplicationOnlyTheSignatureWord)
{
    // The signature word covers 0x08010100 to 0x08010103, and the whole range written must lie
    // within it for the application: 2 bytes from 0x08010102 end exactly at its edge.
    const struct {
        uint32_t addr, count;
        bool boot, app;
    } cases[] = {
        {0x08010100, 4, true, true},   // the signature word
        {0x08010102, 2, true, true},   // part of it
        {0x08010100, 5, true, false},  // one byte past it
        {0x080100FF, 4, true, false},  // one byte before it
        {0x08010200, 128, true, false},
        {FLASH_BASE, 128, true, false},
        {FLASH_END - 128, 128, true, false},
        {FLASH_END - 64, 128, false, false},
        {0x20000000, 4, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        // The first argument is false for the bootloader and true for the application.
        EXPECT_EQ(flash_write_allowed(false, c.addr, c.count), c.boot);
        EXPECT_EQ(flash_write_allowed(true, c.addr, c.count), c.app);
    }
}

TEST(BoardFlash, ReadsOutsideTheFlashGiveZeros)
{
    Flash f;
    f.mem[0] = 0x11;
    f.mem[FLASH_SIZE - 1] = 0x22;
    // A read across an edge is split byte by byte: from FLASH_BASE - 2 come two zeros, then the
    // 0x11 at the start and an erased 0xFF.
    const struct {
        uint32_t addr;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {FLASH_BASE - 2, {0x00, 0x00, 0x11, 0xFF}},
        {FLASH_END - 2, {0xFF, 0x22, 0x00, 0x00}},
        {0xFFFFFFFE, {0x00, 0x00, 0x00, 0x00}},  // wraps around to 0
        {0x00000000, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        // Prefilled with 0xEE, which no case expects, so a byte the read leaves untouched shows up
        // as a mismatch.
        std::vector<uint8_t> out(c.bytes.size(), 0xEE);
        flash_read(f, c.addr, out.data(), static_cast<uint32_t>(out.size()));
        EXPECT_EQ(out, c.bytes);
    }
}

TEST(BoardFlash, StuckByteKeepsItsValueThroughEraseAndProgramming)
{
    Flash f;
    ASSERT_TRUE(flash_stick(f, 0x08010210, 0x5A));
    EXPECT_EQ(flash_read_byte(f, 0x08010210), 0x5A);
    const std::vector<uint8_t> zeros(32, 0x00);
    // The 32 bytes run over the stuck one at offset 16; the call still succeeds, and the neighbour
    // at 0x08010211 takes its zero.
    ASSERT_TRUE(flash_program(f, 0x08010200, zeros.data(), 32));
    EXPECT_EQ(flash_read_byte(f, 0x08010210), 0x5A);
    EXPECT_EQ(flash_read_byte(f, 0x08010211), 0x00);
    // Erases the 64 KiB sector that holds the stuck byte.
    ASSERT_TRUE(flash_erase(f, 0x08010000));
    EXPECT_EQ(flash_read_byte(f, 0x08010210), 0x5A);
    EXPECT_EQ(flash_read_byte(f, 0x0801020F), 0xFF);
    EXPECT_FALSE(flash_stick(f, FLASH_END, 0x00));
}

TEST(BoardFlash, ImageFileLoadsAndSaves)
{
    TempDir dir;
    Flash f;
    // A missing file has a result of its own, apart from an error, and leaves the flash erased.
    EXPECT_EQ(flash_load(f, dir.file("missing.bin")), FLASH_LOAD_NONE);
    EXPECT_EQ(std::count(f.mem.begin(), f.mem.end(), 0xFF), static_cast<long>(FLASH_SIZE));

    write_file(dir.file("short.bin"), {0x01, 0x02, 0x03});
    ASSERT_EQ(flash_load(f, dir.file("short.bin")), FLASH_LOAD_OK);
    EXPECT_EQ(at(f, FLASH_BASE), 0x01);
    EXPECT_EQ(at(f, FLASH_BASE + 2), 0x03);
    EXPECT_EQ(at(f, FLASH_BASE + 3), 0xFF);  // the rest stays erased

    f.mem[0x12345] = 0x42;
    ASSERT_TRUE(flash_save(f, dir.file("saved.bin")));
    const std::vector<uint8_t> saved = read_file(dir.file("saved.bin"));
    // The saved file is the full flash image, not just the three bytes loaded before.
    EXPECT_EQ(saved, f.mem);
    // Loading into a fresh Flash shows that the contents come from the file.
    Flash g;
    ASSERT_EQ(flash_load(g, dir.file("saved.bin")), FLASH_LOAD_OK);
    EXPECT_EQ(g.mem, f.mem);
}

TEST(BoardFlash, ImageFileThatCannotBeTakenIsRefused)
{
    TempDir dir;
    // One byte more than the flash holds, and all zeros, so that even a partial load would lower
    // the 0xFF count checked below.
    std::vector<uint8_t> large(FLASH_SIZE + 1, 0x00);
    write_file(dir.file("large.bin"), large);
    Flash f;
    EXPECT_EQ(flash_load(f, dir.file("large.bin")), FLASH_LOAD_ERROR);  // saving would cut it
    EXPECT_EQ(flash_load(f, dir.path()), FLASH_LOAD_ERROR);             // a directory
    EXPECT_EQ(std::count(f.mem.begin(), f.mem.end(), 0xFF), static_cast<long>(FLASH_SIZE));
    // The parent folder does not exist, and saving does not create it.
    EXPECT_FALSE(flash_save(f, dir.file("no/such/dir.bin")));
}

}  // namespace
