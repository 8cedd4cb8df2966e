// A board busy for a moment past the tool's time-out answers the first
// attempt of a request late and its repetition right behind it. Neither reply
// may be taken for a later request: each run ends with exact data, or with 3.
// The board models the line at 115200 baud, so that the second reply is still
// on its way when the next request goes out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/e2e/board_session.h"

namespace {

constexpr size_t APP_OFFSET = 0x08010200 - FLASH_BASE_ADDR;

// Every 128-byte block differs from every other, so a shifted block shows.
std::vector<uint8_t> random_flash()
{
    std::mt19937 gen(77);
    std::vector<uint8_t> f(FLASH_BYTES);
    for (auto& b : f) b = static_cast<uint8_t>(gen());
    return f;
}

struct LateCase {
    const char* name;
    std::vector<std::string> board;  // the busy fault
    std::vector<std::string> run;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateReply : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateReply, IsNeverTakenForTheNextRequest)
{
    const LateCase& c = GetParam();
    TempDir dir;
    const std::vector<uint8_t> before = random_flash();
    const std::vector<uint8_t> image = image_bytes(4 * 128, 9);
    write_file(dir.file("image.bin"), image);
    std::vector<std::string> board_options = {"--baud", "115200"};
    board_options.insert(board_options.end(), c.board.begin(), c.board.end());
    BoardSession board(dir, board_options, before);
    const RunResult r = board.run(c.run);

    // The fault was met: one attempt timed out.
    EXPECT_NE(r.out.find("Response Timeout"), std::string::npos) << r.out;
    const bool readout = c.run[0] == "-w";
    if (readout) {
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<uint8_t> expected(before.begin() + APP_OFFSET, before.begin() + APP_OFFSET + 4 * 128);
        EXPECT_EQ(read_file(dir.file("out.bin")), expected);
        return;
    }
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(board.flash(), flash_after_update(before, image));
}

INSTANTIATE_TEST_SUITE_P(
    Board, LateReply,
    ::testing::Values(LateCase{"ReadoutBlock", {"--busy", "read:2=1300"}, {"-w", "out.bin", "-l", "512"}},
                      LateCase{"UpdateBlock", {"--busy", "write:2=1300"}, {"-r", "image.bin"}},
                      // the late acknowledgement must not stand in for a block the board never got
                      LateCase{"UpdateBlockThenLostBlock", {"--busy", "write:2=1300", "--lost", "write:4"}, {"-r", "image.bin"}},
                      LateCase{"UpdateErase", {"--busy", "erase:1=1300"}, {"-r", "image.bin"}},
                      LateCase{"VerifiedUpdateBlock", {"--busy", "write:2=1300"}, {"-r", "image.bin", "-v"}},
                      LateCase{"VerifiedUpdateReadBack", {"--busy", "read:2=1300"}, {"-r", "image.bin", "-v"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
