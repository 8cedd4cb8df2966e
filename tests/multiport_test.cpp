// The pieces of a run on several ports: the exit rule, the summary's verdict,
// whole prefixed lines and the live table's redraw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/live_table.h"
#include "app/multi_run.h"
#include "app/port_lines.h"
#include "report/run_summary.h"
#include "app/summary_table.h"

namespace {

PortOutcome outcome(const char* port, uint8_t status, const char* failure = "")
{
    PortOutcome o;
    o.port = port;
    o.status = status;
    o.failure = failure;
    return o;
}

// The text must end in a newline. For "a\nbc\n", end is 4 and begin is 1, which gives the two
// characters from index 2. With a single line begin is npos, and begin + 1 wraps to 0, so the line
// is still returned whole.
std::string last_line(const std::string& text)
{
    const size_t end = text.find_last_of('\n');
    const size_t begin = text.find_last_of('\n', end - 1);
    return text.substr(begin + 1, end - begin - 1);
}

}  // namespace

TEST(MultiportExit, CommonStatusOnlyWhenEveryBoardEndedAlike)
{
    struct Case {
        std::vector<uint8_t> statuses;
        uint8_t expected;
    };
    // A status that all boards share is passed on; any mix gives 3, even when no board failed. An
    // empty list also gives 3, so a run without boards does not count as a success.
    const std::vector<Case> cases = {
        {{0, 0, 0}, 0}, {{1, 1}, 1}, {{2, 2, 2, 2}, 2}, {{3, 3}, 3},
        {{1, 3, 1}, 3},  // one failed among good updates
        {{1, 2}, 3},     // both updated, from different states
        {{0, 2}, 3},     // one read-out whose application did not start
        {{0}, 0},        {{}, 3},
    };
    for (const Case& c : cases) {
        std::string name;
        for (uint8_t s : c.statuses) name += std::to_string(s) + " ";
        SCOPED_TRACE(name);
        EXPECT_EQ(combined_status(c.statuses), c.expected);
    }
}

TEST(MultiportSummary, SaysWhichBoardsFailedAndTheStatus)
{
    struct Case {
        std::vector<PortOutcome> outcomes;
        std::string verdict;
    };
    // The verdict names each failed board first, then the counts and the combined status. Board b
    // in the third case has no failure text and gets a general phrase instead.
    const std::vector<Case> cases = {
        {{outcome("ttyS1", 1), outcome("ttyUSB0", 1)}, "All 2 boards ended with status 1; exit status 1"},
        {{outcome("ttyS1", 1), outcome("ttyUSB0", 3, "unable to set signature !"), outcome("ttyUSB1", 1)},
         "ttyUSB0 failed: unable to set signature !\n2 of 3 boards succeeded, 1 failed; exit status 3"},
        {{outcome("a", 3, "Lost the serial port /dev/a: gone"), outcome("b", 3)},
         "a failed: Lost the serial port /dev/a: gone\nb failed: the operation failed\nAll 2 boards failed; exit status 3"},
        {{outcome("a", 1), outcome("b", 2), outcome("c", 1)},
         "None failed, but the boards ended differently (status 1: a, c; status 2: b); exit status 3"},
    };
    for (const Case& c : cases) {
        const std::string text = summary_text(c.outcomes, false);
        // Only the end of the text is compared, the verdict and its newline, so the table above it
        // may change without touching these cases.
        EXPECT_EQ(text.substr(text.size() - c.verdict.size() - 1), c.verdict + "\n") << text;
    }
    const std::string text = summary_text(cases[1].outcomes, false);
    EXPECT_NE(text.find("ttyUSB0  -       -      0      0.0 s  0        3       FAILED: unable to set signature !\n"),
              std::string::npos)
        << text;
    // Neither 0 nor 2 is a failure, yet they differ, so the exit status is 3 as in the {0, 2} case
    // of the exit rule.
    EXPECT_EQ(last_line(summary_text({{outcome("a", 0), outcome("b", 2)}}, true)),
              "None failed, but the boards ended differently (status 0: a; status 2: b); exit status 3");
}

TEST(MultiportLines, WholeLinesBehindThePrefixWhateverTheyEndIn)
{
    LineMux mux(false);
    std::vector<std::string> failures;
    PortLines a(mux, "[a] ", [&](std::string_view f) { failures.emplace_back(f); });
    PortLines b(mux, "[b] ", [](std::string_view) {});
    testing::internal::CaptureStdout();
    // A line goes out as soon as its end arrives, and "\r", "\n\r" and "\r\n" each count as one
    // end. A "\r" that closes one call is not joined to a "\n" that opens the next, which is why
    // a's second call starts with an empty prefixed line. Text without an end waits in its own
    // PortLines, so b's two halves come out as one line although a printed in between. finish()
    // writes what is left, here "next", and adds the newline.
    a.out("Bytes sent: 00000128\r");
    b.out("reading from address: 0x08010200  ");  // the rest of b's line comes later
    a.out("\n\rDownload to uC completed !\n\r");
    b.out("bytes read: 000128 \r");
    a.out("exit\r\nnext");
    b.finish();
    a.finish();
    a.failure("first");
    a.failure("second");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[a] Bytes sent: 00000128\r"
              "[a] \n\r"
              "[a] Download to uC completed !\n\r"
              "[b] reading from address: 0x08010200  bytes read: 000128 \r"
              "[a] exit\r\n"
              "[a] next\n");
    EXPECT_EQ(failures, (std::vector<std::string>{"first", "second"}));  // the run keeps the first
}

TEST(MultiportLines, TableModeHoldsErrorLinesAndDropsTheRest)
{
    LineMux mux(true);
    PortLines a(mux, "[a] ", [](std::string_view) {});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    a.out("Serial Config: /dev/ttyS1 115200 8N1\n");
    a.err("Could not open Comport: /dev/x\nNo such port\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The two lines of one err() call stay together as one entry, each with its own prefix. Taking
    // the entries empties the store, so a later redraw cannot print them again.
    EXPECT_EQ(mux.take_held(), (std::vector<std::string>{"[a] Could not open Comport: /dev/x\n[a] No such port\n"}));
    EXPECT_TRUE(mux.take_held().empty());
}

TEST(MultiportTable, RedrawsInPlaceWithLinesAbove)
{
    LiveTable table({80, 24});
    // Blocks are bytes over 128, so 1280 of 40960 shows as 10 / 320. The rate is rounded to 1000,
    // and a rate of 0 shows as a dash.
    const std::vector<TableRow> rows = {{"ttyS1", "writing", 1280, 40960, 1000.4, 0},
                                        {"ttyUSB0", "identifying", 0, 0, 0, 2}};
    const std::string drawing = "\r2 boards: 0 done, 0 failed, 2 at work, 1000 B/s in all\x1b[K\n"
                                "\rPORT     STATE        BLOCKS    RATE      RETRIES\x1b[K\n"
                                "\rttyS1    writing      10 / 320  1000 B/s  0\x1b[K\n"
                                "\rttyUSB0  identifying  0 / 0     -         2\x1b[K\n"
                                "\x1b[J";
    // Nothing has been drawn yet, so the first frame does not move the cursor up.
    EXPECT_EQ(table.frame({}, rows), drawing);
    // Up over the counts, the header and two rows, the held lines, then the table again below them.
    EXPECT_EQ(table.frame({"[ttyUSB0] Could not open Comport: /dev/x\n[ttyUSB0] No such port\n"}, rows),
              "\x1b[4A\r[ttyUSB0] Could not open Comport: /dev/x\x1b[K\n\r[ttyUSB0] No such port\x1b[K\n" + drawing);
    // The cursor goes up four lines again, not six: the held lines are no part of the table and
    // stay above it.
    EXPECT_EQ(table.frame({}, rows), "\x1b[4A" + drawing);

    // A row wider than the terminal is cut, so that it cannot wrap.
    LiveTable narrow({20, 24});
    // On 20 columns the text is cut to 19 characters, which keeps the last column free.
    const std::string cut = narrow.frame({}, rows);
    EXPECT_EQ(cut.substr(0, cut.find('\n') + 1), "\r2 boards: 0 done, 0\x1b[K\n");
}

// Lines of a drawing, without their carriage returns and erasures.
std::vector<std::string> drawn_lines(const std::string& frame)
{
    std::vector<std::string> lines;
    // The searched ending is four bytes long, hence end + 4. Text is taken from behind the
    // carriage return, which skips a cursor movement in front of it, and the closing "\x1b[J" has
    // no such ending, so it adds no line.
    for (size_t at = 0, end; (end = frame.find("\x1b[K\n", at)) != std::string::npos; at = end + 4)
        lines.push_back(frame.substr(frame.find('\r', at) + 1, end - frame.find('\r', at) - 1));
    return lines;
}

// 64 boards on 80x24: the counts, and only the boards at work, as many as fit.
TEST(MultiportTable, ManyBoardsFitTheTerminal)
{
    std::vector<TableRow> rows;
    for (unsigned i = 0; i < 64; ++i) {
        TableRow r{"ttyUSB" + std::to_string(i), "writing", 512, 65536, 4000, 0};
        // Boards 3, 7 and so on up to 63 stay at work, 16 of them at 4000 B/s, which makes the
        // 64000 B/s of the counts line. Of the 48 others board 8 failed, leaving 47 done.
        if (i % 4 != 3) {  // three in four are done, one of them failed
            r.finished = true;
            r.failed = i == 8;
            r.state = r.failed ? "FAILED" : "done";
        }
        rows.push_back(r);
    }
    struct Case {
        std::vector<TableRow> rows;
        size_t lines;        // of the drawing
        std::string last;    // its last line
    };
    // With 64 rows the table would be too tall, so the finished boards are left out. The first 20
    // rows need only 22 lines, so there the finished ones are shown too.
    const std::vector<Case> cases = {
        {rows, 2 + 16, "ttyUSB63  writing  4 / 512  4000 B/s  0"},  // 16 at work fit
        {std::vector<TableRow>(rows.begin(), rows.begin() + 20), 2 + 20, "ttyUSB19  writing  4 / 512  4000 B/s  0"},
    };
    for (const Case& c : cases) {
        LiveTable table({80, 24});
        const std::vector<std::string> lines = drawn_lines(table.frame({}, c.rows));
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.back(), c.last);
    }
    EXPECT_EQ(drawn_lines(LiveTable({80, 24}).frame({}, rows))[0],
              "64 boards: 47 done, 1 failed, 16 at work, 64000 B/s in all");
    // More at work than the terminal has lines for: the rest counted on the last.
    for (TableRow& r : rows) r.finished = r.failed = false;
    const std::vector<std::string> lines = drawn_lines(LiveTable({80, 24}).frame({}, rows));
    // The drawing stops one line short of the terminal's 24, as the cursor ends up below it.
    // Counts, header and 20 rows leave one line for the remaining 64 - 20 = 44 boards.
    ASSERT_EQ(lines.size(), 23u);
    // Index 21 is row 19, behind the counts and the header. Clearing the flags left the state
    // texts alone, but this board was at work from the start and so still says "writing".
    EXPECT_EQ(lines[21], "ttyUSB19  writing  4 / 512  4000 B/s  0");
    EXPECT_EQ(lines[22], "... and 44 more at work");
}

TEST(MultiportNames, ThePortsBaseName)
{
    // The name starts behind the last slash or backslash; without either, the whole text is the
    // name.
    EXPECT_EQ(port_base_name("/dev/ttyUSB0"), "ttyUSB0");
    EXPECT_EQ(port_base_name("/dev/pts/7"), "7");
    EXPECT_EQ(port_base_name("\\\\.\\COM12"), "COM12");
    EXPECT_EQ(port_base_name("COM5"), "COM5");
}
