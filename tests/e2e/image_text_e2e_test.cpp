// Firmware images given as Intel HEX or S-record text, flashed by the real
// binary into the simulated board: a good file programs exactly what the raw
// binary of the same firmware programs; a bad one is refused, naming its line,
// before a single request reaches the board.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/board_session.h"

namespace {

// Writes Intel HEX and S-record text from pieces of firmware and checks that flashing it does the
// same as flashing the raw binary. hex_body and srec_body cut each piece into records of up to 16
// bytes, binary_of lays the same pieces out as a raw image, and the good cases compare the two
// runs. The bad cases spoil such a text or build a wrong one and expect a refusal that names the
// line at fault. Further tests cover images that never end and, where objcopy is configured, files
// written by that tool.
constexpr uint32_t AREA_START = 0x08010200;

using Bytes = std::vector<uint8_t>;

struct Piece {
    uint32_t address;
    Bytes bytes;
};

std::string hex_digits(const Bytes& b)
{
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned>(v));
        s += two;
    }
    return s;
}

// One Intel HEX record with its checksum.
std::string hex_record(uint8_t type, uint16_t offset, const Bytes& data)
{
    Bytes b = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
               type};
    b.insert(b.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
    // Two's complement, so that all bytes of the record including this one add up to 0 modulo 256.
    // For the end record the bytes are 00 00 00 01, the sum is 1 and the checksum 0xFF, which
    // gives HEX_END. A sum of 0 gives 0x100, cut to 0 by the cast.
    b.push_back(static_cast<uint8_t>(0x100 - sum));
    return ":" + hex_digits(b) + "\n";
}

// Makes the address records: type 4 holds bits 16 to 31 of the address, type 2 a segment that
// counts in steps of 16 bytes. The value goes in high byte first, so hex_upper(4, 0x0801) gives
// ":020000040801F1" and a newline.
std::string hex_upper(uint8_t type, uint16_t value)
{
    return hex_record(type, 0, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

const std::string HEX_END = ":00000001FF\n";

// Data records of up to 16 bytes, each behind an extended linear address
// record when its upper address half changes; no end record.
std::string hex_body(const std::vector<Piece>& pieces)
{
    std::string text;
    // -1 matches no 16-bit value, so the first data record gets an address record in front of it;
    // the wider signed type leaves room for that mark.
    int64_t upper = -1;
    for (const Piece& p : pieces)
        for (size_t at = 0; at < p.bytes.size(); at += 16) {
            const uint32_t a = p.address + static_cast<uint32_t>(at);
            if (static_cast<int64_t>(a >> 16) != upper) {
                upper = a >> 16;
                text += hex_upper(4, static_cast<uint16_t>(upper));
            }
            const size_t n = std::min<size_t>(16, p.bytes.size() - at);
            text += hex_record(0, static_cast<uint16_t>(a), Bytes(p.bytes.begin() + at, p.bytes.begin() + at + n));
        }
    return text;
}

std::string hex_file(const std::vector<Piece>& pieces) { return hex_body(pieces) + HEX_END; }

// One S-record of type `type` with its count and checksum.
std::string srec(int type, uint32_t address, const Bytes& data)
{
    // Indexed by the record type, so type must be 0 to 9. S4 has no defined address width; its 0
    // only fills the place.
    static const size_t ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    // The count covers the address, the data and the checksum byte, but not itself: an S3 record
    // with 16 data bytes has 4 + 16 + 1 = 21, or 0x15.
    Bytes b = {static_cast<uint8_t>(ADDRESS_BYTES[type] + data.size() + 1)};
    for (size_t i = ADDRESS_BYTES[type]; i-- > 0;) b.push_back(static_cast<uint8_t>(address >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
    // Ones' complement here, unlike the HEX checksum: for an S9 record with address 0 the bytes 03
    // 00 00 add up to 3, and the checksum is 0xFC.
    b.push_back(static_cast<uint8_t>(~sum));
    return "S" + std::to_string(type) + hex_digits(b) + "\n";
}

// S3 data records of up to 16 bytes; `records` counts them.
std::string srec_body(const std::vector<Piece>& pieces, size_t& records)
{
    std::string text;
    records = 0;
    for (const Piece& p : pieces)
        for (size_t at = 0; at < p.bytes.size(); at += 16, ++records) {
            const size_t n = std::min<size_t>(16, p.bytes.size() - at);
            text += srec(3, p.address + static_cast<uint32_t>(at), Bytes(p.bytes.begin() + at, p.bytes.begin() + at + n));
        }
    return text;
}

// Header, data, record count and end record, as a firmware build writes them.
std::string srec_file(const std::vector<Piece>& pieces)
{
    size_t records = 0;
    // Built in a statement of its own because srec_body fills in the count that the S5 record
    // below carries in its address field; within one expression the order of the two would not be
    // fixed.
    const std::string body = srec_body(pieces, records);
    return srec(0, 0, {'f', 'w'}) + body + srec(5, static_cast<uint32_t>(records), {}) + srec(7, AREA_START, {});
}

// The raw binary of the same firmware: from the area's start to its last byte.
Bytes binary_of(const std::vector<Piece>& pieces)
{
    Bytes image;
    for (const Piece& p : pieces) {
        // Pieces have to lie at or above the area's start, or the unsigned difference wraps. For
        // FIRMWARE the second piece starts at 0x280 = 640, so the image has 680 bytes with 0xFF
        // from 300 to 639.
        const size_t at = p.address - AREA_START;
        if (image.size() < at + p.bytes.size()) image.resize(at + p.bytes.size(), 0xFF);
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<long>(at));
    }
    return image;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string lower_case_crlf(const std::string& text)
{
    std::string s;
    for (char c : text) {
        if (c == '\n') s += '\r';
        s += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return s;
}

std::string reversed_lines(const std::string& text)
{
    std::vector<std::string> lines;
    // Each line keeps its newline, so the lines can be joined again in any order; text behind the
    // last newline is dropped.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at + 1));
    std::string s;
    for (size_t i = lines.size(); i-- > 0;) s += lines[i];
    return s;
}


// 300 bytes make 18 full records and one of 12 bytes, 40 bytes make 3 records, so FIRMWARE yields
// 22 data records. Expected line numbers and the record count in bad_cases rest on this, so new
// sizes mean new numbers there.
const std::vector<Piece> FIRMWARE = {{AREA_START, image_bytes(300)}, {AREA_START + 0x280, image_bytes(40, 5)}};

struct GoodCase {
    const char* name;
    const char* file;
    std::string text;
    Bytes image;  // the raw binary it stands for
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

std::vector<GoodCase> good_cases()
{
    const std::vector<Piece> crossing = {{0x0801FFF8, image_bytes(16, 9)}};
    // Ends exactly at 0x0803FFFF, the last address of the area, so the raw image has the full
    // 196096 bytes.
    const std::vector<Piece> last = {{0x0803FFF0, image_bytes(16, 11)}};
    // The data records may come in any order, but the address record they depend on must stay in
    // front. HexRecordsInAnyOrder therefore cuts it off by its length, reverses the rest and puts
    // it back first. The lambdas give srec_body the counter it requires; their files carry no S5
    // record, so the count is not used.
    return {
        {"HexBlocksWithAGap", "fw.hex", hex_file(FIRMWARE), binary_of(FIRMWARE)},
        {"HexLowerCaseCrlfStartAddressUpperCaseName", "FW.IHEX",
         lower_case_crlf(hex_body(FIRMWARE) + hex_record(5, 0, {0x08, 0x01, 0x02, 0x00}) + HEX_END),
         binary_of(FIRMWARE)},
        {"HexRecordsInAnyOrder", "fw.hex",
         hex_upper(4, 0x0801) + reversed_lines(hex_body(FIRMWARE).substr(hex_upper(4, 0x0801).size())) + HEX_END,
         binary_of(FIRMWARE)},
        // A linear address runs on past a 64 KiB boundary within one record.
        {"HexRecordAcross64KiB", "fw.hex",
         hex_upper(4, 0x0801) + hex_record(0, 0xFFF8, crossing[0].bytes) + HEX_END, binary_of(crossing)},
        {"HexLastBytesOfTheArea", "fw.hex", hex_file(last), binary_of(last)},
        {"SrecWithHeaderAndCount", "fw.s37", srec_file(FIRMWARE), binary_of(FIRMWARE)},
        {"SrecNamedS19WithoutCount", "fw.S19",
         [] { size_t n; return srec_body(FIRMWARE, n) + srec(7, 0, {}); }(), binary_of(FIRMWARE)},
        {"SrecNamedMotEndsWithS9", "fw.mot",
         [] { size_t n; return srec_body(FIRMWARE, n) + srec(9, 0, {}); }(), binary_of(FIRMWARE)},
        {"SrecNamedSrecLastBytes", "fw.srec", srec_file(last), binary_of(last)},
        {"SrecNamedS28", "fw.s28", srec_file(FIRMWARE), binary_of(FIRMWARE)},
        // Any other name is a raw binary, whatever it holds.
        {"TextNamedBinIsRaw", "fw.bin", hex_file(FIRMWARE), text_bytes(hex_file(FIRMWARE))},
    };
}

class GoodTextImage : public ::testing::TestWithParam<GoodCase> {};

// The text file and the raw binary of the same firmware: the same requests,
// byte-identical flash, and that flash holds the firmware.
TEST_P(GoodTextImage, FlashesLikeItsBinary)
{
    const GoodCase& c = GetParam();
    const Bytes before = patterned_flash();
    const Flashed text = flash_file(c.file, text_bytes(c.text), before);
    const Flashed binary = flash_file("fw.img", c.image, before);

    EXPECT_EQ(text.run.status, 1) << text.run.out;
    EXPECT_NE(text.run.out.find("opening local file <" + std::string(c.file) + "> for reading...\n\r...OK\n\r"),
              std::string::npos)
        << text.run.out;
    EXPECT_NE(text.run.out.find("new firmware updated OK\nexit done \n\r"), std::string::npos) << text.run.out;
    EXPECT_EQ(binary.run.status, 1) << binary.run.out;
    EXPECT_EQ(text.requests, binary.requests);
    EXPECT_TRUE(text.flash == binary.flash);
    // The expected flash is worked out from the raw image, so two runs that agree on a wrong
    // result still fail.
    EXPECT_TRUE(text.flash == flash_after_update(before, c.image));
}

INSTANTIATE_TEST_SUITE_P(ImageText, GoodTextImage, ::testing::ValuesIn(good_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    const char* file;
    std::string text;
    // Counted from 1. For a missing end record it is the line behind the last one, so an empty
    // file gives 1.
    unsigned line;
    // May be just the beginning of the message, as with "checksum 0x"; the test does not compare
    // what follows it on the line.
    const char* fault;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Replaces the text of a line counted from 1 and leaves its newline, so an empty replacement makes
// an empty line. The line must exist: a failed find gives npos, and adding 1 wraps to 0, back at
// the start of the text.
std::string with_line(std::string text, size_t line, const std::string& replacement)
{
    size_t at = 0;
    for (size_t i = 1; i < line; ++i) at = text.find('\n', at) + 1;
    return text.replace(at, text.find('\n', at) - at, replacement);
}

std::string line_of(const std::string& text, size_t line)
{
    size_t at = 0;
    for (size_t i = 1; i < line; ++i) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
}

std::vector<BadCase> bad_cases()
{
    const std::string hex = hex_file(FIRMWARE);    // line 1 address record, lines 2.. data
    const std::string sr = srec_file(FIRMWARE);    // line 1 header, lines 2.. data
    std::string hex_bad_sum = line_of(hex, 3);
    // Changes the last checksum digit to another valid digit, so the line fails for its checksum
    // and not for its form.
    hex_bad_sum.back() = hex_bad_sum.back() == '0' ? '1' : '0';
    std::string sr_bad_sum = line_of(sr, 4);
    sr_bad_sum.back() = sr_bad_sum.back() == '0' ? '1' : '0';
    const std::vector<Piece> below = {{0x08010100, {0xFC, 0xAF, 0xFF, 0xFF}}};
    const std::vector<Piece> beyond = {{0x0803FFF8, image_bytes(16)}};
    const std::vector<Piece> overlap = {{AREA_START, image_bytes(32)}, {AREA_START + 31, {0x55}}};
    return {
        {"HexChecksum", "fw.hex", with_line(hex, 3, hex_bad_sum), 3, "checksum 0x"},
        {"HexNotADigit", "fw.hex", with_line(hex, 2, ":10020000XX" + line_of(hex, 2).substr(11)), 2,
         "not a hexadecimal digit in column 10"},
        {"HexNoColon", "fw.hex", with_line(hex, 4, line_of(hex, 4).substr(1)), 4, "record does not begin with ':'"},
        {"HexShortRecord", "fw.hex", with_line(hex, 2, line_of(hex, 2).substr(0, 31)), 2,
         "byte count 16 does not match the record's 10 data bytes"},
        {"HexOddDigits", "fw.hex", with_line(hex, 2, line_of(hex, 2) + "0"), 2, "odd number of hexadecimal digits"},
        {"HexUnknownType", "fw.hex", hex_body(FIRMWARE) + hex_record(6, 0, {}) + HEX_END, 24,
         "unknown record type 06"},
        {"HexAddressRecordLength", "fw.hex", hex_record(4, 0, {0x08}) + HEX_END, 1,
         "wrong byte count for its record type"},
        {"HexEndRecordWithData", "fw.hex", hex_body(FIRMWARE) + hex_record(1, 0, {0}), 24,
         "wrong byte count for its record type"},
        {"HexBelowTheArea", "fw.hex", hex_file(below), 2, "data at 0x08010100 outside 0x08010200-0x0803ffff"},
        {"HexBeyondTheArea", "fw.hex", hex_file(beyond), 2, "data at 0x0803fff8 outside 0x08010200-0x0803ffff"},
        {"HexWithoutAddressRecord", "fw.hex", hex_record(0, 0x0200, {1, 2, 3}) + HEX_END, 1,
         "data at 0x00000200 outside"},
        // A segment address reaches 1 MiB at most.
        {"HexSegmentAddress", "fw.hex", hex_upper(2, 0xF000) + hex_record(0, 0x0200, {1, 2}) + HEX_END, 2,
         "data at 0x000f0200 outside"},
        {"HexOverlap", "fw.hex", hex_file(overlap), 4, "data at 0x0801021f overlaps an earlier record"},
        {"HexSameRecordTwice", "fw.hex", hex_body(FIRMWARE) + line_of(hex, 2) + "\n" + HEX_END, 24,
         "data at 0x08010200 overlaps an earlier record"},
        {"HexNoEndRecord", "fw.hex", hex_body(FIRMWARE), 24, "end-of-file record missing"},
        {"HexRecordAfterEnd", "fw.hex", HEX_END + line_of(hex, 2) + "\n", 2, "record after the end record"},
        {"HexEmptyLine", "fw.hex", with_line(hex, 5, ""), 5, "empty line"},
        {"HexTrailingBlank", "fw.hex", with_line(hex, 2, line_of(hex, 2) + " "), 2, "not a hexadecimal digit"},
        {"HexEmptyFile", "fw.hex", "", 1, "end-of-file record missing"},
        {"HexBinaryData", "fw.hex", std::string("\x7f" "ELF\x02\x01\x01", 7), 1, "record does not begin with ':'"},
        {"HexLineTooLong", "fw.hex", ":" + std::string(600, '0') + "\n", 1, "line longer than 521 characters"},
        {"SrecChecksum", "fw.s37", with_line(sr, 4, sr_bad_sum), 4, "checksum 0x"},
        {"SrecCountByte", "fw.s37", with_line(sr, 3, "S316" + line_of(sr, 3).substr(4)), 3,
         "byte count 22 does not match the record's 21 bytes"},
        {"SrecUnknownType", "fw.s37", with_line(sr, 2, "S4" + line_of(sr, 2).substr(2)), 2, "unknown record type"},
        {"SrecNoS", "fw.s37", with_line(sr, 2, line_of(sr, 2).substr(1)), 2, "record does not begin with 'S'"},
        {"SrecS1OutOfTheArea", "fw.s19", srec(1, 0x0200, {1, 2, 3}) + srec(9, 0, {}), 1,
         "data at 0x00000200 outside"},
        {"SrecS2OutOfTheArea", "fw.s28", srec(2, 0x010200, {1, 2, 3}) + srec(8, 0, {}), 1,
         "data at 0x00010200 outside"},
        {"SrecBelowTheArea", "fw.srec", srec_file(below), 2, "data at 0x08010100 outside"},
        {"SrecBeyondTheArea", "fw.srec", srec_file(beyond), 2, "data at 0x0803fff8 outside"},
        {"SrecOverlap", "fw.mot", srec_file(overlap), 4, "data at 0x0801021f overlaps an earlier record"},
        {"SrecWrongRecordCount", "fw.s37",
         [] { size_t n; return srec_body(FIRMWARE, n) + srec(5, 3, {}) + srec(7, 0, {}); }(), 23,
         "record count 3, but 22 data records"},
        {"SrecEndWithData", "fw.s37", srec(3, AREA_START, {1}) + srec(7, 0, {1}), 2,
         "wrong byte count for its record type"},
        {"SrecNoTermination", "fw.s37", srec(3, AREA_START, {1, 2}), 2, "termination record missing"},
        {"SrecRecordAfterEnd", "fw.s37", srec_file(FIRMWARE) + line_of(sr, 2) + "\n", 26,
         "record after the end record"},
        {"SrecEmptyFile", "fw.srec", "", 1, "termination record missing"},
    };
}

class BadTextImage : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadTextImage, IsRefusedBeforeAnythingIsSent)
{
    const BadCase& c = GetParam();
    TempDir dir;
    write_file(dir.file(c.file), text_bytes(c.text));
    const Bytes before = patterned_flash();
    BoardSession board(dir, {"--state", "app"}, before);
    const RunResult r = board.run({"-r", c.file, "-v"});

    EXPECT_EQ(r.status, 3) << r.out;
    const std::string refusal = "image file <" + std::string(c.file) + "> refused, line " + std::to_string(c.line) +
                                ": " + c.fault;
    EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out;
    // One line, and the run goes straight to its end.
    const size_t at = r.out.find("image file <");
    ASSERT_NE(at, std::string::npos);
    // Takes everything from the end of the refusal line, so a second message, or a fault text
    // spread over two lines, fails.
    EXPECT_EQ(r.out.substr(r.out.find("\n\r", at)), "\n\rexit done \n\r") << r.out;
    EXPECT_EQ(board.requests(), std::vector<std::string>{});
    EXPECT_TRUE(board.flash() == before);
}

INSTANTIATE_TEST_SUITE_P(ImageText, BadTextImage, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Images that never end: a link to /dev/zero, no regular file, is refused
// before it is read when it is named as a text or ELF image, and as a raw image
// at its first byte past the application area that is not 0xFF; a 16 GiB file
// of zero bytes (sparse) at the first character past the longest record.
// Every run ends within a second, with one line and no request.
TEST(ImageText, EndlessTextIsRefusedAtOnce)
{
    struct Case {
        const char* file;
        std::string refusal;
    };
    // The area holds 0x08040000 - 0x08010200 = 196096 bytes, so byte 196097 is the first one past
    // it, and a zero there is not 0xFF. That message ends in a plain newline, the refusals in
    // newline and carriage return.
    const Case cases[] = {
        {"zero.hex", "image file <zero.hex> refused: not a regular file\n\r"},
        {"zero.elf", "image file <zero.elf> refused: not a regular file\n\r"},
        {"zero.bin", "Image too large: 196097 bytes, the application flash holds 196096 bytes !\n"},
        {"huge.srec", "image file <huge.srec> refused, line 1: line longer than 521 characters\n\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        for (const char* zero : {"zero.hex", "zero.elf", "zero.bin"})
            ASSERT_EQ(symlink("/dev/zero", dir.file(zero).c_str()), 0);
        write_file(dir.file("huge.srec"), {});
        // Growing the empty file sets its length without writing 16 GiB; reading it gives zeros
        // and never a line end.
        std::filesystem::resize_file(dir.file("huge.srec"), 16ull << 30);
        BoardSession board(dir, {"--state", "app"});
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = board.run({"-r", c.file}, std::chrono::seconds(20));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(r.status, 3) << r.out;
        // 12 characters cover "image file <" and are enough to find the start of the other
        // message, so on a mismatch the comparison below shows the line actually printed.
        const size_t at = r.out.find(c.refusal.substr(0, 12));
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at), c.refusal + "exit done \n\r");
        EXPECT_EQ(board.requests(), std::vector<std::string>{});
    }
}

#ifdef QUILLAN_OBJCOPY
// Files written by the toolchain's own converter flash like the binary.
TEST(ImageText, ToolchainOutputFlashesLikeItsBinary)
{
    TempDir dir;
    Bytes image = image_bytes(5000, 13);
    std::fill(image.begin() + 1024, image.begin() + 1280, 0xFF);
    write_file(dir.file("fw.bin"), image);
    const Bytes before = patterned_flash();
    const Flashed binary = flash_file("fw.bin", image, before);
    for (const char* target : {"ihex", "srec"}) {
        const std::string out = dir.file(std::string("fw.") + (target[0] == 'i' ? "hex" : "s37"));
        // A raw binary has no addresses and converts from 0; the shift moves it to the area's
        // start, without which its data would be refused as outside the area.
        const std::string command = std::string(QUILLAN_OBJCOPY) + " -I binary -O " + target +
                                    " --change-addresses 0x08010200 " + dir.file("fw.bin") + " " + out;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string name = out.substr(out.rfind('/') + 1);
        const Flashed text = flash_file(name, read_file(out), before);
        EXPECT_EQ(text.run.status, 1) << text.run.out;
        EXPECT_EQ(text.requests, binary.requests) << target;
        EXPECT_TRUE(text.flash == binary.flash) << target;
    }
    EXPECT_TRUE(binary.flash == flash_after_update(before, image));
}
#endif

}  // namespace
