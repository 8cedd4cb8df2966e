// Memory read-outs by the real binary against the simulated board: the file,
// the requests the board saw, the exit status and output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/board_session.h"

namespace {

using namespace std::chrono_literals;
using Requests = std::vector<std::string>;

// Eight lowercase hex digits, zero-padded and without 0x, the form in which the requests compared
// below carry an address: 0x08010200 gives 08010200.
std::string hex_addr(uint32_t a)
{
    // Eight digits and the terminating NUL; a 32-bit value never needs more.
    char s[9];
    std::snprintf(s, sizeof s, "%08x", static_cast<unsigned>(a));
    return s;
}

// The board's memory: the flash at 0x08000000, zeros elsewhere.
std::vector<uint8_t> memory_at(const std::vector<uint8_t>& flash, uint32_t address, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        // The sum wraps at 32 bits as the addresses on the wire do: from 0xFFFFFF80, byte 128 is
        // at address 0.
        const uint32_t a = address + static_cast<uint32_t>(i);
        // The offset into the flash is compared with its size, so an address below the flash or
        // past its last byte gives 0 and never indexes outside the vector.
        out[i] = a >= FLASH_BASE_ADDR && a - FLASH_BASE_ADDR < flash.size() ? flash[a - FLASH_BASE_ADDR] : 0;
    }
    return out;
}

// One read-out and what it must lead to. Only state and options reach the programs; start and
// blocks are the expected first address and the expected number of 128-byte blocks, so they must
// be kept in step with -g and -l by hand.
struct ReadCase {
    const char* name;
    const char* state;
    std::vector<std::string> options;
    uint32_t start;
    uint32_t blocks;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class GoodReadout : public ::testing::TestWithParam<ReadCase> {};

TEST_P(GoodReadout, FileHoldsWholeBlocks)
{
    const ReadCase& c = GetParam();
    // Declared before the board, so that the directory outlives it: locals are destroyed in
    // reverse order.
    TempDir dir;
    const std::vector<uint8_t> flash = patterned_flash();
    BoardSession board(dir, {"--state", c.state}, flash);
    std::vector<std::string> options = {"-w", "out.bin"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const RunResult r = board.run(options);

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Number of blocks to read: " + std::to_string(c.blocks) + "\n\r"), std::string::npos);
    EXPECT_NE(r.out.find("\nreading finished ! \n\rapplication starting...\n\r"), std::string::npos) << r.out;
    // The size follows from the blocks, not from -l: a request for 300 bytes leaves 384 in the
    // file.
    EXPECT_EQ(read_file(dir.file("out.bin")), memory_at(flash, c.start, c.blocks * 128u));
    // The whole conversation, in order: one version query, each block read once at rising
    // addresses, then the start of the application and a second version query. A repeated or
    // additional request fails the comparison.
    Requests expected = {"version"};
    for (uint32_t i = 0; i < c.blocks; ++i) expected.push_back("read " + hex_addr(c.start + 128 * i));
    expected.insert(expected.end(), {"run-app", "version"});
    EXPECT_EQ(board.requests(), expected);
}

// Lengths round up to whole blocks: 0 gives none, 1 gives one, and 300 gives three, since two hold
// only 256 bytes. 0x180 is exactly three. In AddressWraps the second block starts at 0xFFFFFF80 +
// 0x80, which is 0 in 32 bits, so the board must see read 00000000.
INSTANTIATE_TEST_SUITE_P(
    Readout, GoodReadout,
    ::testing::Values(ReadCase{"LengthZero", "boot", {"-l", "0"}, 0x08010200, 0},
                      ReadCase{"OneByteIsOneBlock", "boot", {"-l", "1"}, 0x08010200, 1},
                      ReadCase{"TwoBlocksFromTheApplication", "app", {"-l", "256"}, 0x08010200, 2},
                      ReadCase{"PartBlockRoundedUp", "boot", {"-l", "300", "-g", "0x08000000"}, 0x08000000, 3},
                      ReadCase{"EndOfFlash", "app", {"-l", "0x180", "-g", "0x080fff00"}, 0x080fff00, 3},
                      ReadCase{"AddressWraps", "boot", {"-l", "256", "-g", "0xFFFFFF80"}, 0xFFFFFF80, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Readout, ShowsItsProgress)
{
    TempDir dir;
    BoardSession board(dir, {});
    const RunResult r = board.run({"-w", "out.bin", "-l", "256"});
    EXPECT_EQ(r.status, 0);
    // A progress line ends in a bare carriage return, so the next one overwrites it on a terminal.
    // It shows the address of the block just read and the running total: 128, then 256.
    const std::string expected =
        "Get SW version from remote system...\n\rBootloader version: BOOT 2.1\n\r"
        "\nRead uC memory to file out.bin \n\r"
        "opening local file <out.bin> for writing...\n\r"
        "Number of blocks to read: 2\n\r"
        "reading from address: 0x08010200  bytes read: 000128 \r"
        "reading from address: 0x08010280  bytes read: 000256 \r"
        "\nreading finished ! \n\r"
        "application starting...\n\r"
        "Get SW version from remote system...\n\rDevice in application \n\rSW-version:  APP 1.0 \n\r"
        "exit done \n\r";
    // Text printed before the first version query is not compared; from there on every byte
    // counts, up to the end of the output.
    const size_t at = r.out.find("Get SW version");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at), expected);
}

// A reply that carries fewer bytes still fills a whole block of the file.
// A memory read reply with fewer than 128 data bytes is not a block: the rest
// of the buffer would be stale bytes. The read-out and the verify both fail.
TEST(Readout, ShortReplyIsNoBlock)
{
    struct Case {
        const char* short_read;
        std::vector<std::string> run;
        const char* printed;
    };
    // 127 is the nearest miss and 0 the emptiest reply. The last case is an update with -v, where
    // the short reply comes while the written data is read back.
    const Case cases[] = {
        {"64", {"-w", "out.bin", "-l", "256"},
         "reading from address: 0x08010200  \nshort memory read reply: 64 of 128 bytes !\nerror during reading occurred !\n"
         "\n read uC memory Error \n\r"},
        {"127", {"-w", "out.bin", "-l", "256"}, "\nshort memory read reply: 127 of 128 bytes !\nerror during reading occurred !\n"},
        {"0", {"-w", "out.bin", "-l", "256"}, "\nshort memory read reply: 0 of 128 bytes !\nerror during reading occurred !\n"},
        {"64", {"-r", "image.bin", "-v"},
         "Bytes sent: 00000128\rVerifying..\r\nshort memory read reply: 64 of 128 bytes !\nerror during verify occurred !\n"
         "exit done \n\r"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("image.bin"), image_bytes(256));
        BoardSession board(dir, {"--short-read", c.short_read}, patterned_flash());
        const RunResult r = board.run(c.run);
        EXPECT_EQ(r.status, 3) << c.short_read << r.out;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.short_read << r.out;
        // The very first reply is already short, so not even one block may be in the file.
        if (c.run[0] == "-w") {
            EXPECT_EQ(read_file(dir.file("out.bin")).size(), 0u) << "no block of a short reply reaches the file";
        } else {
            EXPECT_EQ(r.out.find("Download to uC completed"), std::string::npos);
        }
    }
}

TEST(Readout, OutputThatCannotBeCreated)
{
    TempDir dir;
    BoardSession board(dir, {});
    const RunResult r = board.run({"-w", "no/such/dir/out.bin", "-l", "256"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("\nRead uC memory to file no/such/dir/out.bin \n\r"
                         "opening local file <no/such/dir/out.bin> for writing...\n\r"
                         "\nsorry could not find binary file to download ! \n\rexit done \n\r"),
              std::string::npos)
        << r.out;
    // The file is opened after the version query and before any read, so a failure there leaves
    // the board with no read and no start request.
    EXPECT_EQ(board.requests(), Requests{"version"});
}

// The file cannot take the data: the application is still started, the run fails.
TEST(Readout, FileThatCannotBeWritten)
{
    TempDir dir;
    BoardSession board(dir, {});
    // On Linux /dev/full can be opened for writing, but a write to it fails for lack of space, so
    // the error comes from storing the data and not from opening the file.
    const RunResult r = board.run({"-w", "/dev/full", "-l", "256"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("\nerror writing binary file !\n\n read uC memory Error \n\rapplication starting...\n\r"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(board.requests(), (Requests{"version", "read 08010200", "read 08010280", "run-app", "version"}));
}

// The length goes to -l exactly as written here, decimal or hex, and blocks_shown is the count as
// the console must print it.
struct BrokenCase {
    const char* name;
    const char* length;
    const char* blocks_shown;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenReadout : public ::testing::TestWithParam<BrokenCase> {};

// The third read is never answered (four attempts): the file keeps the two
// blocks before it, the application is started, and the run fails. The
// block count holds for every length up to 4 GiB.
TEST_P(BrokenReadout, KeepsEarlierBlocksAndStartsTheApplication)
{
    const BrokenCase& c = GetParam();
    TempDir dir;
    const std::vector<uint8_t> flash = patterned_flash();
    // The numbers count read requests, repeats included: 1 and 2 are the good blocks, 3 is the
    // first try at 0x08010300, and 4 to 6 are its repeats. With one drop fewer, the last attempt
    // would be answered.
    BoardSession board(dir, {"--drop", "read:3", "--drop", "read:4", "--drop", "read:5", "--drop", "read:6"}, flash);
    const RunResult r = board.run({"-w", "out.bin", "-l", c.length});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find(std::string("Number of blocks to read: ") + c.blocks_shown + "\n\r"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Cmd = 04\n\r\nerror during reading occurred !\n\n read uC memory Error \n\r"
                         "application starting...\n\r"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir.file("out.bin")), memory_at(flash, 0x08010200, 256));
    EXPECT_EQ(board.requests(), (Requests{"version", "read 08010200", "read 08010280", "read 08010300",
                                          "read 08010300", "read 08010300", "read 08010300", "run-app", "version"}));
}

// 8388608 / 128 is 65536, one more than 16 bits can hold. 0xFFFFFFFF rounds up to 33554432 blocks;
// adding 127 before the division in 32 bits would wrap to 126 and give 0.
INSTANTIATE_TEST_SUITE_P(Readout, BrokenReadout,
                         ::testing::Values(BrokenCase{"AtBlockCountOf65536", "8388608", "65536"},
                                           BrokenCase{"NearlyFourGiB", "0xFFFFFFFF", "33554432"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every block read, but the application does not start: the state the run began with.
TEST(Readout, ApplicationThatDoesNotStart)
{
    TempDir dir;
    // The star drops every start request, so repeating it does not help.
    BoardSession board(dir, {"--state", "app", "--drop", "run-app:*"});
    const RunResult r = board.run({"-w", "out.bin", "-l", "128"});
    // A failed read-out ends with 3 in the tests above; here the data is complete and only the
    // start failed, which gives 2.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("\nreading finished ! \n\r"), std::string::npos);
    EXPECT_NE(r.out.find("unable to start application!\n\rexit done \n\r"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir.file("out.bin")).size(), 128u);
}

}  // namespace
