// The version query of every run, through the real binary: against a scripted
// peer for the version-text cases a board cannot produce, and against no peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/protocol.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

using namespace std::chrono_literals;

const std::string kQuery = "Get SW version from remote system...\n\r";

struct VersionCase {
    const char* name;
    std::vector<uint8_t> reply_data;  // its size is the reply's length field
    std::string shown;                // what follows the query line
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// Copies by range, not as a C string, so a zero inside the text or at its end reaches the reply as
// data.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Fills with a nonzero byte up to n, so the filler can't end the text early; an n below the text's
// size would cut it instead.
std::vector<uint8_t> padded(const std::string& s, size_t n)
{
    std::vector<uint8_t> v = bytes_of(s);
    v.resize(n, 'x');
    return v;
}

class VersionText : public ::testing::TestWithParam<VersionCase> {};

// The peer answers one query, once, so the tool must accept that single reply and exit with 0.
TEST_P(VersionText, ShownAsTheRuleSays)
{
    const VersionCase& c = GetParam();
    PtyPair line;
    Process quillan({QUILLAN_BIN, "-p", line.slave_path()});

    FrameBuffer request;
    ASSERT_TRUE(line.read_frame(request, 5s));
    EXPECT_EQ(request[FRAME_CLASS], CLASS_READ);
    EXPECT_EQ(request[FRAME_CMD], CMD_VERSION);
    // Fatal on a mismatch, because the next check reads 15 bytes from the frame's data.
    ASSERT_EQ(request.length(), 15);
    EXPECT_EQ(std::vector<uint8_t>(request.data(), request.data() + 15),
              std::vector<uint8_t>(TOOL_ID, TOOL_ID + 15));
    line.write(make_frame(CLASS_READ, CMD_VERSION, c.reply_data));

    const RunResult r = quillan.wait(10s);
    EXPECT_EQ(r.status, 0) << r.out;
    // One joined string, so anything printed between the query line, the version and the exit
    // line, such as a time-out, fails the match.
    EXPECT_NE(r.out.find(kQuery + c.shown + "exit done \n\r"), std::string::npos) << r.out;
}

std::string app(const std::string& text) { return "Device in application \n\rSW-version:  " + text + " \n\r"; }

// The last counted byte gives way to the terminator, and at most 14 characters are kept. A length
// of 0x0105 counts as 5, so "APP 1" shows as "APP "; the 4 bytes of "BOOT" show as "BOO". Literals
// holding a zero pass their size, or the string would stop there.
INSTANTIATE_TEST_SUITE_P(
    Identify, VersionText,
    ::testing::Values(
        VersionCase{"ToolIdIsAnApplication", std::vector<uint8_t>(TOOL_ID, TOOL_ID + 15), app("QX_TOOL170418A")},
        VersionCase{"LengthZeroGivesEmptyText", {}, app("")},
        VersionCase{"OnlyTheLowLengthByteCounts", padded(std::string("APP 1.0\0", 8), 0x0105), app("APP ")},
        VersionCase{"LongTextKeepsFourteenCharacters", bytes_of("ABCDEFGHIJKLMNOPQRST"), app("ABCDEFGHIJKLMN")},
        VersionCase{"EarlierZeroEndsTheText", bytes_of(std::string("AB\0CD", 5)), app("AB")},
        VersionCase{"BootWithoutTerminator", bytes_of("BOOT"), "Bootloader version: BOO\n\r"},
        VersionCase{"BootWithTerminator", bytes_of(std::string("BOOT 3.0\0", 9)), "Bootloader version: BOOT 3.0\n\r"}),
    [](const auto& info) { return std::string(info.param.name); });

// The slow path: ten tries of two attempts of 1500 ms each.
TEST(Identify, NoBoardIsAFailure)
{
    PtyPair line;
    // Twenty attempts of 1.5 s take about 30 s, so the 60 s limit leaves as much again.
    const RunResult r = run_program({QUILLAN_BIN, "-p", line.slave_path()}, "", 60s);
    EXPECT_EQ(r.status, 3);
    std::string timeouts;
    // Txcount runs on from 1 to 20 across the tries; it doesn't start again with each one.
    for (unsigned tx = 1; tx <= 20; ++tx)
        timeouts += "Response Timeout, Rxcount= 0, Txcount= " + std::to_string(tx) + ", Cmd = 02\n\r";
    EXPECT_NE(r.out.find(kQuery + timeouts + "Could not connect to remote system, Exiting... !\n\rexit done \n\r"),
              std::string::npos)
        << r.out;
}

}  // namespace
