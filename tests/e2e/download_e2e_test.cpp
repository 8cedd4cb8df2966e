// Firmware updates by the real binary against the simulated board: the
// requests the board saw, its flash afterwards, the exit status and output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/board_session.h"

namespace {

using namespace std::chrono_literals;
using Requests = std::vector<std::string>;

constexpr size_t SIG_OFFSET = 0x08010100 - FLASH_BASE_ADDR;

// Gives the address as the board's request log spells it: lower case, zero-padded to eight digits,
// so 0x08010280 becomes "08010280". The ninth byte of the buffer holds the terminator.
std::string hex_addr(uint32_t a)
{
    char s[9];
    std::snprintf(s, sizeof s, "%08x", static_cast<unsigned>(a));
    return s;
}

// True for an empty range as well, since no byte contradicts it.
bool all_ff(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}


// The write blocks (each read back when verifying) of an image.
Requests block_requests(const std::vector<uint8_t>& image, bool verify)
{
    Requests r;
    // Steps through the image in blocks of 128 bytes, with offset 0 landing at 0x08010200. An
    // image of 130 bytes gives two blocks, at 08010200 and 08010280, the second holding only 2
    // image bytes.
    for (size_t off = 0; off < image.size(); off += 128) {
        // The end is clamped to the image size, because a last block that is not full would
        // otherwise be copied from past the end of the vector.
        std::vector<uint8_t> block(image.begin() + off, image.begin() + std::min(off + 128, image.size()));
        // A block of nothing but 0xFF equals erased flash and is expected neither as a write nor
        // as a read. Judging a short last block by its own bytes is enough, as padding it with
        // 0xFF cannot change the answer.
        if (all_ff(block.data(), block.size())) continue;
        const std::string a = hex_addr(static_cast<uint32_t>(0x08010200 + off));
        r.push_back("write " + a);
        if (verify) r.push_back("read " + a);
    }
    return r;
}

Requests concat(std::initializer_list<Requests> parts)
{
    Requests all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The requests before the first block when the board is already in its bootloader. The signature
// write comes ahead of the erases, which clear the sector it lies in.
const Requests kPrepareBoot = {"version", "signature 08010100", "erase 08010000", "erase 08020000"};
// From the application the update also has to start the bootloader, then asks for the version
// again to learn which state the board is in before it erases.
const Requests kPrepareApp = {"version",        "signature 08010100", "run-boot", "version",
                              "erase 08010000", "erase 08020000"};
// The log names only the address of a signature write, so this entry reads the same as the one in
// the preparation. Which value was written shows in the flash, not in this list.
const Requests kFinish = {"signature 08010100", "run-app", "version"};

// One update that must succeed. The name becomes the test's name, so it has to be a valid
// identifier and unique in the suite; the state is the one the board starts in.
struct GoodCase {
    const char* name;
    const char* state;
    std::vector<uint8_t> image;
    bool verify;
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

// Overwrites one 128-byte block, counted from 0, in its own copy of the image. The image must
// reach to the end of that block: block 2 covers bytes 256 to 383 and needs at least 384 bytes.
std::vector<uint8_t> with_ff_block(std::vector<uint8_t> image, size_t block)
{
    std::fill(image.begin() + static_cast<long>(block * 128), image.begin() + static_cast<long>(block * 128 + 128),
              0xFF);
    return image;
}

class GoodDownload : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodDownload, ProgramsTheImageAndStartsIt)
{
    const GoodCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("image.bin"), c.image);
    const std::vector<uint8_t> before = patterned_flash();
    // The flash starts with a known pattern instead of being blank, so the later comparison also
    // notices bytes that were changed outside the update or left unerased inside it.
    BoardSession board(dir, {"--state", c.state}, before);

    std::vector<std::string> options = {"-r", "image.bin"};
    if (c.verify) options.push_back("-v");
    const RunResult r = board.run(options);

    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("new firmware updated OK\nexit done \n\r"), std::string::npos) << r.out;
    const bool from_app = std::string(c.state) == "app";
    // The lists are compared whole, so a repeated, missing or reordered request fails the test
    // even if the flash ends up right.
    EXPECT_EQ(board.requests(),
              concat({from_app ? kPrepareApp : kPrepareBoot, block_requests(c.image, c.verify), kFinish}));
    std::vector<uint8_t> padded = c.image;
    // Rounds the size up to whole blocks, because a short last block is filled with 0xFF: 130
    // bytes give (130 + 127) / 128 = 2 blocks, or 256 bytes, while 256 bytes stay 256.
    padded.resize((padded.size() + 127) / 128 * 128, 0xFF);
    EXPECT_EQ(board.flash(), flash_after_update(before, padded));
    // Skipped blocks show no progress: one line per block sent.
    size_t lines = 0;
    // The increment moves past the start of the match just counted; without it the search would
    // find the same place forever.
    for (size_t at = 0; (at = r.out.find("Bytes sent: ", at)) != std::string::npos; ++at) ++lines;
    // Counted without verify even when the run verifies, since the reads would add a second entry
    // per block.
    EXPECT_EQ(lines, block_requests(c.image, false).size());
}

// The sizes pick the edges of the block logic. 640 bytes are five blocks with the one at 08010300
// left out; 300 bytes of 0xFF go straight from the erases to the closing signature; 5000 bytes
// make 40 blocks, the last with 8 image bytes.
INSTANTIATE_TEST_SUITE_P(
    Download, GoodDownload,
    ::testing::Values(GoodCase{"PaddedLastBlockVerified", "boot", image_bytes(130), true},
                      GoodCase{"PaddedLastBlockFromApplication", "app", image_bytes(130), false},
                      GoodCase{"TwoWholeBlocksFromApplicationVerified", "app", image_bytes(256), true},
                      GoodCase{"ErasedBlockInsideIsSkipped", "boot", with_ff_block(image_bytes(640, 7), 2), true},
                      GoodCase{"ErasedImageSendsNothing", "app", std::vector<uint8_t>(300, 0xFF), true},
                      GoodCase{"SeveralKilobytes", "boot", image_bytes(5000, 3), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The update erases 0x08010000..0x0803FFFF: an image may fill it from
// 0x08010200 on. Beyond that only bytes of 0xFF (never sent) are taken; any
// other byte there refuses the image before the first request goes out.
TEST(Download, ImageBeyondTheErasedArea)
{
    // 0x2FE00, or 196096 bytes, the figure in the refusal message. It is exactly 1532 blocks of
    // 128, so an image of this size needs no padding.
    constexpr size_t LIMIT = 0x08040000 - 0x08010200;
    const std::vector<uint8_t> fits = image_bytes(LIMIT, 5);
    std::vector<uint8_t> erased_excess = fits;
    erased_excess.resize(LIMIT + 300, 0xFF);
    std::vector<uint8_t> one_byte_over = erased_excess;
    // Only the last byte of the excess differs from 0xFF, at offset 196395. The check therefore
    // has to look at the excess to its very end, not just at its first bytes or first block.
    one_byte_over.back() = 0xFE;
    struct Case {
        const char* name;
        const std::vector<uint8_t>& image;
        int status;
        const char* printed;
    };
    const Case cases[] = {
        {"excess of 0xFF", erased_excess, 1, "new firmware updated OK\n"},
        {"one byte over", one_byte_over, 3,
         "org \n\r\nImage too large: 196396 bytes, the application flash holds 196096 bytes !\nexit done \n\r"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.file("image.bin"), c.image);
        const std::vector<uint8_t> before = patterned_flash();
        BoardSession board(dir, {}, before);
        const RunResult r = board.run({"-r", "image.bin"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.name << r.out.substr(0, 400);
        if (c.status == 3) {
            EXPECT_EQ(board.requests(), Requests{}) << c.name;
            EXPECT_EQ(board.flash(), before) << c.name;
        } else {
            // Compared with the image without its excess: the 300 bytes of 0xFF must leave the
            // flash from 0x08040000 on as it was.
            EXPECT_EQ(board.flash(), flash_after_update(before, fits)) << c.name;
        }
    }
}

// The whole conversation as the user sees it, byte for byte.
TEST(Download, ShowsItsProgress)
{
    TempDir dir;
    write_file(dir.file("image.bin"), image_bytes(256));
    BoardSession board(dir, {"--state", "app"});
    // The two options share one dash; r stands last because the file name that follows is its
    // argument.
    const RunResult r = board.run({"-vr", "image.bin"});
    EXPECT_EQ(r.status, 1);
    const std::string expected =
        "Get SW version from remote system...\n\r"
        "Device in application \n\rSW-version:  APP 1.0 \n\r"
        "opening local file <image.bin> for reading...\n\r...OK\n\r"
        "signature written!\n\r...signature set to FW update OK\n\r"
        "Bootloader on target starting...\n"
        "Get SW version from remote system...\n\rBootloader version: BOOT 2.1\n\r...OK\n\r"
        "sector at 08010000 erased\n\rsector at 08020000 erased\n\r"
        "Bytes sent: 00000128\rVerifying..\rVerify OK\r"
        "Bytes sent: 00000256\rVerifying..\rVerify OK\r"
        "\n\rDownload to uC completed !\n\r"
        "signature written!\n\r...OK\n\r"
        "application starting...\n\r"
        "Get SW version from remote system...\n\rDevice in application \n\rSW-version:  APP 1.0 \n\r"
        "new firmware updated OK\n"
        "exit done \n\r";
    // The comparison starts at the first version query, leaving out the start-up text ahead of it.
    // The assertion has to stop the test when nothing is found, because substr throws on a
    // position of npos.
    const size_t at = r.out.find("Get SW version");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at), expected);
}

// The board answers run-bootloader but stays in its application: the update
// goes on and ends with the state it then reported. (The simulated
// application stores no flash blocks, so the image is one left out whole.)
TEST(Download, BoardThatStaysInItsApplication)
{
    TempDir dir;
    write_file(dir.file("image.bin"), std::vector<uint8_t>(256, 0xFF));
    BoardSession board(dir, {"--state", "app", "--stay-app"});
    const RunResult r = board.run({"-r", "image.bin"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("Bootloader on target starting...\n"
                         "Get SW version from remote system...\n\rDevice in application \n\rSW-version:  APP 1.0 \n\r"
                         "...OK\n\r"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("new firmware updated OK\nexit done \n\r"), std::string::npos) << r.out;
    // The same requests as for a board that did change over; what sets this run apart is the exit
    // status 2 and the application version shown after the bootloader start.
    EXPECT_EQ(board.requests(), concat({kPrepareApp, kFinish}));
}

// A reply lost once is made good by the next attempt.
TEST(Download, RetryRecoversADroppedReply)
{
    TempDir dir;
    const std::vector<uint8_t> image = image_bytes(384);
    write_file(dir.file("image.bin"), image);
    const std::vector<uint8_t> before = patterned_flash();
    // Writes are counted across the run, so the second one is the block at 08010280. The board
    // logs the request and only its reply is lost, which is why that address appears twice in the
    // list below.
    BoardSession board(dir, {"--drop", "write:2"}, before);
    const RunResult r = board.run({"-r", "image.bin", "-v"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Response Timeout"), std::string::npos);
    EXPECT_EQ(board.requests(), concat({kPrepareBoot,
                                        {"write 08010200", "read 08010200", "write 08010280", "write 08010280",
                                         "version",  // the fence after the repeated write
                                         "read 08010280", "write 08010300", "read 08010300"},
                                        kFinish}));
    // The second block reached the board twice, and the flash must still be exact. The image is
    // three whole blocks, 384 bytes, so it can be compared without padding.
    EXPECT_EQ(board.flash(), flash_after_update(before, image));
}

// A byte that does not take its value: the update stops at that block and
// the board is not marked as updated.
TEST(Download, VerifyCatchesAStuckByte)
{
    TempDir dir;
    write_file(dir.file("image.bin"), image_bytes(512));
    // The byte lies at offset 5 of the second block, which spans 0x08010280 to 0x080102FF. The
    // first block must therefore pass its verify before the run stops.
    BoardSession board(dir, {"--stuck", "0x08010285=0x00"});
    const RunResult r = board.run({"-r", "image.bin", "-v"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("Bytes sent: 00000256\rVerifying..\r\nerror during verify occurred !\nexit done \n\r"),
              std::string::npos)
        << r.out;
    // The list ends with the read that showed the difference: that block is not written again, and
    // neither the two blocks after it nor any closing request follows.
    EXPECT_EQ(board.requests(),
              concat({kPrepareBoot, {"write 08010200", "read 08010200", "write 08010280", "read 08010280"}}));
    const std::vector<uint8_t> flash = board.flash();
    // The signature written at the start was wiped when its sector was erased, so four bytes of
    // 0xFF show that no second one was written.
    EXPECT_TRUE(all_ff(flash.data() + SIG_OFFSET, 4));
}

// Without verify the same board takes the update as good.
TEST(Download, StuckByteGoesUnnoticedWithoutVerify)
{
    TempDir dir;
    write_file(dir.file("image.bin"), image_bytes(512));
    BoardSession board(dir, {"--stuck", "0x08010285=0x00"});
    const RunResult r = board.run({"-r", "image.bin"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(board.requests(), concat({kPrepareBoot, block_requests(image_bytes(512), false), kFinish}));
}

// A block write never answered ends the update: no later block, no signature.
TEST(Download, UnansweredBlockWriteEndsTheUpdate)
{
    TempDir dir;
    write_file(dir.file("image.bin"), image_bytes(512));
    BoardSession board(dir, {"--drop", "write:*"});
    const RunResult r = board.run({"-r", "image.bin"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("Cmd = 02\n\r\nWrite to uC Flash error !!!\nexit done \n\r"), std::string::npos) << r.out;
    // The first attempt and three repeats of the same block. No version query stands between them;
    // in the test of a single lost reply it comes only once a repeat has been answered.
    EXPECT_EQ(board.requests(),
              concat({kPrepareBoot, {"write 08010200", "write 08010200", "write 08010200", "write 08010200"}}));
}

// One update in which a step stays unanswered through all its attempts. The ending must stand
// directly before the exit line, so nothing else may be printed after the failure, and the
// requests are the complete list up to that step.
struct FailedCase {
    const char* name;
    std::vector<std::string> board_options;
    std::string ending;  // the output before "exit done"
    Requests requests;
};

void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }

class FailedUpdate : public ::testing::TestWithParam<FailedCase> {};

// Every step that gets no answer fails the run, whichever state the board is left in.
TEST_P(FailedUpdate, EndsWithFailure)
{
    const FailedCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("image.bin"), image_bytes(128));
    BoardSession board(dir, c.board_options);
    const RunResult r = board.run({"-r", "image.bin"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find(c.ending + "exit done \n\r"), std::string::npos) << r.out;
    EXPECT_EQ(board.requests(), c.requests);
}

// A signature write is attempted four times before the run gives up, whereas the cases below allow
// run-boot and run-app two attempts each.
const Requests kSignatureTries(4, "signature 08010100");

// The image is a single block, so one write marks how far a run got. For the closing signature,
// replies 2 to 5 are dropped: number 1 is the opening signature, which has to succeed, and the
// other four are all the attempts at the closing one.
INSTANTIATE_TEST_SUITE_P(
    Download, FailedUpdate,
    ::testing::Values(
        FailedCase{"UpdateNotMarked",
                   {"--drop", "signature:*"},
                   "unable to write signature!\n\runable to set signature ! \n\r",
                   concat({{"version"}, kSignatureTries})},
        FailedCase{"BootloaderDoesNotStart",
                   {"--state", "app", "--drop", "run-boot:*"},
                   "unable to start bootloader !\n\r",
                   {"version", "signature 08010100", "run-boot", "run-boot"}},
        FailedCase{"UpdateNotMarkedDone",
                   {"--drop", "signature:2", "--drop", "signature:3", "--drop", "signature:4", "--drop", "signature:5"},
                   "Cmd = 02\n\runable to write signature!\n\runable to write signature!\n",
                   concat({kPrepareBoot, {"write 08010200"}, kSignatureTries})},
        FailedCase{"ApplicationDoesNotStart",
                   {"--drop", "run-app:*"},
                   "...OK\n\rResponse Timeout, Rxcount= 6, Txcount= 7, Cmd = 06\n\r"
                   "Response Timeout, Rxcount= 6, Txcount= 8, Cmd = 06\n\runable to start application!\n\r",
                   concat({kPrepareBoot, {"write 08010200", "signature 08010100", "run-app", "run-app"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory opens but cannot be read. The image is read whole before the
// port opens: one that cannot be read leaves the board untouched.
TEST(Download, ImageThatCannotBeRead)
{
    TempDir dir;
    BoardSession board(dir, {});
    const RunResult r = board.run({"-r", "."});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("org \n\r\n\rError reading binary file !\n\rexit done \n\r"), std::string::npos) << r.out;
    EXPECT_EQ(board.requests(), Requests{});
}

// An image from a pipe, whose size nothing tells beforehand, is checked by what
// is read from it: one that fits flashes as the same file does, one that does
// not is refused before the first request.
TEST(Download, ImageFromAPipe)
{
    constexpr size_t LIMIT = 0x08040000 - 0x08010200;
    const std::vector<uint8_t> fits = image_bytes(1000, 4);
    const std::vector<uint8_t> too_large(LIMIT + 256, 0x55);
    // Pointers are used so that the loop can tell by address which image it has, and with it which
    // outcome to expect.
    for (const auto* image : {&fits, &too_large}) {
        TempDir dir;
        write_file(dir.file("image.bin"), *image);
        const std::vector<uint8_t> before = patterned_flash();
        BoardSession board(dir, {}, before);
        // A shell is needed to set up the pipe. The updater is the last command of the pipeline,
        // so the shell's exit status is the updater's and not that of cat.
        const RunResult r = run_program(
            {"/bin/sh", "-c", "cat image.bin | exec " QUILLAN_BIN " -p " + board.port() + " -r /dev/stdin"}, dir.path());
        if (image == &fits) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(board.requests(), concat({kPrepareBoot, block_requests(fits, false), kFinish}));
            std::vector<uint8_t> padded = fits;
            // 1000 bytes fill seven blocks and 104 bytes of an eighth, so the padded image is 8 *
            // 128 = 1024 bytes.
            padded.resize(1024, 0xFF);
            EXPECT_EQ(board.flash(), flash_after_update(before, padded));
        } else {
            EXPECT_EQ(r.status, 3) << r.out;
            EXPECT_NE(r.out.find("\nImage too large: 196352 bytes, the application flash holds 196096 bytes !\n"
                                 "exit done \n\r"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(board.requests(), Requests{});
            EXPECT_EQ(board.flash(), before);
        }
    }
}

TEST(Download, MissingImageSendsNothing)
{
    TempDir dir;
    BoardSession board(dir, {"--state", "app"});
    const RunResult r = board.run({"-r", "missing.bin"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("opening local file <missing.bin> for reading...\n\r"
                         "Could not open local file for reading...\n\rexit done \n\r"),
              std::string::npos)
        << r.out;
    // Not even the version query goes out: the file is opened before the board is spoken to, so a
    // mistyped name leaves the running application undisturbed.
    EXPECT_EQ(board.requests(), Requests{});
}

}  // namespace
