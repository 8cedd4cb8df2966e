// What the peer sends is shown, never obeyed: a name, a listing and a version
// text that hold a terminal's control sequences (a window title, a clearing
// of the screen, a colour) reach the console escaped, while the file on disk
// and the names on the wire keep every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/e2e/board_session.h"
#include "tests/fixtures/null_modem.h"
#include "tests/fixtures/process.h"

namespace {

using namespace std::chrono_literals;

const std::string HOSTILE = "\x1b]0;owned\x07\x1b[2J\x1b[32mOK\x1b[0m-\xc3\xa9.txt";
const std::string SHOWN = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[32mOK\\x1b[0m-\xc3\xa9.txt";

// No escape, bell or other control byte but the console's own line ends.
::testing::AssertionResult free_of_control_bytes(const std::string& text)
{
    const auto raw = std::find_if(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\n' && b != '\r') || b == 0x7F;
    });
    if (raw == text.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "raw byte " << int(static_cast<unsigned char>(*raw)) << " in:\n" << text;
}

}  // namespace

TEST(PeerText, NamesListingsAndVersionsReachTheConsoleEscaped)
{
    NullModem line;
    TempDir serve_dir, master_dir;
    write_file(master_dir.file(HOSTILE), {1, 2, 3});
    Process station({QUILLAN_BIN, "-s", "-p", line.b_path()}, serve_dir.path());
    ASSERT_TRUE(station.wait_for_output("Waiting for incoming connection", 10s));

    // The master names its own file as the user gave it; the station shows the name it was sent.
    const RunResult put = run_program({QUILLAN_BIN, "-p", line.a_path(), "-W", HOSTILE}, master_dir.path());
    EXPECT_EQ(put.status, 0) << put.out;
    // The file keeps its name, byte for byte.
    EXPECT_EQ(read_file(serve_dir.file(HOSTILE)), (std::vector<uint8_t>{1, 2, 3}));

    const RunResult list = run_program({QUILLAN_BIN, "-p", line.a_path(), "-D", "."}, master_dir.path());
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find(SHOWN), std::string::npos) << list.out;
    EXPECT_TRUE(free_of_control_bytes(list.out));

    station.send_stdin("q");
    const RunResult served = station.wait(10s);
    EXPECT_NE(served.out.find("opening local file <" + SHOWN + "> for writing"), std::string::npos) << served.out;
    EXPECT_TRUE(free_of_control_bytes(served.out));

    TempDir board_dir;
    BoardSession board(board_dir, {"--state", "app", "--app-version", "APP \x1b[2J\x07\x9b" "1;1H"});
    const RunResult version = board.run({});
    EXPECT_NE(version.out.find("SW-version:  APP \\x1b[2J\\x07\\x9b1;1H \n\r"), std::string::npos) << version.out;
    EXPECT_TRUE(free_of_control_bytes(version.out));
}
