// A serial device that vanishes mid-run (an adapter pulled out; here the
// other end of the pty goes away) ends the run at once with one line and
// status 3, instead of a string of time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/board_session.h"
#include "tests/fixtures/pty.h"

namespace {

using namespace std::chrono_literals;

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void expect_one_lost_line(const RunResult& r, const std::string& port)
{
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(count_of(r.out, "Lost the serial port " + port + ": "), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "Response Timeout"), 0u) << r.out;
    EXPECT_EQ(count_of(r.out, "error during reading"), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\rexit done \n\r")) << r.out;
}

// The board dies in the middle of a read-out paced at 115200 baud (which
// would take minutes): the run ends, the file keeps what was read.
TEST(LostDevice, BoardGoneDuringReadout)
{
    TempDir dir;
    BoardSession board(dir, {"--state", "app", "--baud", "115200"});
    Process run({QUILLAN_BIN, "-p", board.port(), "-w", dir.file("out.bin"), "-g", "0x08000000", "-l", "1048576"},
                dir.path());
    ASSERT_TRUE(run.wait_for_output("bytes read: 000256", 20s));
    board.kill_board();
    const RunResult r = run.wait(20s);
    expect_one_lost_line(r, board.port());
    EXPECT_GE(read_file(dir.file("out.bin")).size(), 256u);
}

// A serving station only reads; the line going away still ends it.
TEST(LostDevice, LineGoneWhileServing)
{
    TempDir dir;
    PtyPair pty;
    Process run({QUILLAN_BIN, "-s", "-p", pty.slave_path()}, dir.path());
    ASSERT_TRUE(run.wait_for_output("Waiting for incoming connection", 10s));
    pty.close_master();
    const RunResult r = run.wait(20s);
    expect_one_lost_line(r, pty.slave_path());
}

}  // namespace
