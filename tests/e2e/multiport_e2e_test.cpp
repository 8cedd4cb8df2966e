// Several boards in one run: each on its own pty and quillan-board, updated
// or read out at once, their lines behind their ports' names, a summary and
// one exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/board_session.h"
#include "tests/fixtures/pty.h"

namespace {

using namespace std::chrono_literals;

// Matched at the very start of a run's output and cut off by its length, so it must equal the
// printed bytes exactly, the closing \n\r included.
const std::string kBanner = "Firmware update utility v1.1, visit https://quillan.example.org \n\r";
// The leading newline makes the marker match at the start of a line only. The ports' text ends
// just before that newline.
const std::string kSummary = "\nSummary:\n";

// One simulated board with its own directory. Members are destroyed in reverse order, so the
// session ends before the directory it was started in goes away.
struct Board {
    TempDir dir;
    std::unique_ptr<BoardSession> session;
    std::string name;  // the port's base name
};

// Starts one board per option list, all from the same flash contents; boards[i] belongs to
// options[i]. Holding each Board by pointer keeps its dir at a fixed address while the vector
// grows.
std::vector<std::unique_ptr<Board>> start_boards(const std::vector<std::vector<std::string>>& options,
                                                 const std::vector<uint8_t>& flash)
{
    std::vector<std::unique_ptr<Board>> boards;
    for (const auto& o : options) {
        auto b = std::make_unique<Board>();
        b->session = std::make_unique<BoardSession>(b->dir, o, flash);
        // The part after the last slash is what quillan puts in its prefixes and summary rows:
        // /dev/quillan-none gives quillan-none. A port without a slash would be kept whole, since
        // npos + 1 is 0.
        b->name = b->session->port().substr(b->session->port().find_last_of('/') + 1);
        boards.push_back(std::move(b));
    }
    return boards;
}

// The boards' ports made cooked, as a run must leave them: their comma list
// and the settings each was found with.
struct CookedPorts {
    std::string list;
    // In the order of the boards passed in, so found[i] is compared with the port of boards[i].
    std::vector<termios> found;
};

// Call this before quillan starts, or the settings recorded would be those of the run itself.
CookedPorts cook_ports(const std::vector<std::unique_ptr<Board>>& boards)
{
    CookedPorts c;
    for (const auto& b : boards) {
        c.list += (c.list.empty() ? "" : ",") + b->session->port();
        make_cooked(b->session->port());
        // Read back after the change rather than assumed, so that the later comparison is with
        // what the terminal really held.
        c.found.push_back(settings_of(b->session->port()));
    }
    return c;
}

// Each port's text between the banner and the summary, its prefixes taken
// off; `whole` is false (and `fault` says where) when a line does not begin
// with a port's prefix or stops unfinished.
struct PortTexts {
    // Keyed by port name without brackets. A port that printed nothing has no entry, and at() then
    // throws.
    std::map<std::string, std::string> text;
    std::vector<std::string> order;  // the port of each line, in output order
    bool whole = true;
    std::string fault;
};

// Walks the output line by line, matching a prefix at each line's start. Line ends stay in the
// text, so that the pieces put together are byte for byte what a one-port run would print. It
// stops at the first bad line, leaving the text gathered so far.
PortTexts split_by_port(const std::string& out, const std::vector<std::string>& names)
{
    PortTexts t;
    if (out.rfind(kBanner, 0) != 0 || out.find(kSummary) == std::string::npos) {
        t.whole = false;
        t.fault = "no banner or no summary";
        return t;
    }
    const std::string lines = out.substr(kBanner.size(), out.find(kSummary) - kBanner.size());
    for (size_t at = 0; at < lines.size();) {
        // The 3 counts the two brackets and the space. The closing bracket is part of the match,
        // so port 1 is not taken for port 12.
        const auto name = std::find_if(names.begin(), names.end(),
                                       [&](const std::string& n) { return lines.compare(at, n.size() + 3, "[" + n + "] ") == 0; });
        size_t end = lines.find_first_of("\r\n", at);
        if (name == names.end() || end == std::string::npos) {
            t.whole = false;
            t.fault = lines.substr(at, 80);
            return t;
        }
        // Two different end characters in a row, \n\r or \r\n, are one line end; two equal ones
        // are two lines, and the second needs a prefix of its own. With port 5, "[5] ab\n\r" has
        // its first end character at 6, end moves to 7, the text kept is the 4 bytes from offset
        // 4, and the next line starts at 8.
        if (end + 1 < lines.size() && (lines[end + 1] == '\r' || lines[end + 1] == '\n') && lines[end + 1] != lines[end])
            ++end;
        const size_t text_at = at + name->size() + 3;
        t.text[*name] += lines.substr(text_at, end + 1 - text_at);
        t.order.push_back(*name);
        at = end + 1;
    }
    return t;
}

// A one-port run's text between the banner and "exit done", its port's path made PATH.
std::string one_port_text(const RunResult& r, const std::string& path)
{
    // Both ends are cut by length without being compared, so this is meant for a run that printed
    // the banner and ended normally; the caller checks the status first.
    std::string text = r.out.substr(kBanner.size(), r.out.size() - kBanner.size() - std::string("exit done \n\r").size());
    const size_t at = text.find(path);
    // Only the first mention of the path is replaced. The several-port side of the comparison must
    // do the same, or equal texts would differ.
    if (at != std::string::npos) text.replace(at, path.size(), "PATH");
    return text;
}

// The summary's row of a port, cut at its end.
std::string summary_row(const std::string& out, const std::string& name)
{
    const size_t summary = out.find(kSummary);
    // The newline and the space around the name keep port 5 from matching inside 15 or 57. The
    // closing "name failed:" lines fit this pattern too, so the first match is the row only
    // because the table is printed before them.
    const size_t at = out.find("\n" + name + " ", summary);
    if (summary == std::string::npos || at == std::string::npos) return "";
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// The row's columns (two spaces or more part them); the time left out.
std::vector<std::string> summary_fields(const std::string& out, const std::string& name)
{
    const std::string row = summary_row(out, name);
    std::vector<std::string> fields;
    for (size_t at = 0; at < row.size();) {
        // Single spaces stay inside a column, so "APP 1.0" and a whole failure reason are one
        // field each. A missing row gives an empty list.
        size_t end = row.find("  ", at);
        if (end == std::string::npos) end = row.size();
        fields.push_back(row.substr(at, end - at));
        at = row.find_first_not_of(' ', end);
        if (at == std::string::npos) break;
    }
    // The fifth column is the time, which differs from run to run. The columns after it move down
    // by one, while the byte count keeps index 3.
    if (fields.size() > 4) fields.erase(fields.begin() + 4);
    return fields;
}

using Fields = std::vector<std::string>;

// Runs quillan in `cwd` with its standard output on a terminal (a pty) and
// returns what the terminal received and the exit status.
RunResult run_on_terminal(const std::vector<std::string>& args, const std::string& cwd)
{
    RunResult r;
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    std::vector<std::string> argv_text = {QUILLAN_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_text, which must not be changed or resized
    // until the spawn is done.
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output alone is redirected; standard error stays that of the test process and never
    // reaches r.out.
    posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, QUILLAN_BIN, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy by now. If this one stayed open, the terminal would still have a
    // holder after quillan ended, and the loop below would wait for its time-out.
    close(slave);
    char buf[4096];
    for (;;) {  // until the last holder of the terminal's other end has gone
        pollfd p{master, POLLIN, 0};
        // The minute is counted afresh for each wait, so it limits silence and not the length of
        // the run.
        if (poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = read(master, buf, sizeof buf);
        // On Linux, reading the master fails with EIO once the other side is closed everywhere, so
        // an error here is the normal end of the output.
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    // The wait comes after the reading, as a child blocked on a full terminal buffer would never
    // exit. The check on pid matters as well: waitpid with -1 would collect any child of the test
    // process.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

}  // namespace

// A one-port run sets the expected text, then three boards get the same update together. Both runs
// work in the same directory with the same relative file name, so that the port's path is the one
// part of the text to be evened out.
TEST(MultiportE2E, ThreeBoardsUpdatedAtOnceEachWithTheTextOfAOnePortRun)
{
    const std::vector<uint8_t> image = image_bytes(12 * 1024 + 40, 7);
    const std::vector<uint8_t> before = patterned_flash();
    TempDir work;
    write_file(work.file("fw.bin"), image);

    // The text a one-port run of the same update prints, for comparison.
    std::string alone;
    {
        TempDir dir;
        BoardSession board(dir, {"--state", "app"}, before);
        const RunResult r = run_program({QUILLAN_BIN, "-p", board.port(), "-r", "fw.bin", "-v"}, work.path());
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        alone = one_port_text(r, board.port());
    }

    auto boards = start_boards({{"--state", "app"}, {"--state", "app"}, {"--state", "app"}}, before);
    // One port comes by its own -p and two by a comma list, so both ways of naming ports are used
    // together.
    const RunResult r = run_program({QUILLAN_BIN, "-r", "fw.bin", "-v", "-p", boards[0]->session->port(), "-p",
                                     boards[1]->session->port() + "," + boards[2]->session->port()},
                                    work.path(), 120s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    std::vector<std::string> names;
    for (const auto& b : boards) names.push_back(b->name);
    const PortTexts texts = split_by_port(r.out, names);
    ASSERT_TRUE(texts.whole) << "at: " << texts.fault << "\n" << r.out;
    for (const auto& b : boards) {
        SCOPED_TRACE(b->name);
        std::string text = texts.text.at(b->name);
        const size_t at = text.find(b->session->port());
        ASSERT_NE(at, std::string::npos);
        text.replace(at, b->session->port().size(), "PATH");
        EXPECT_EQ(text, alone);
        EXPECT_EQ(b->session->flash(), flash_after_update(before, image));
        // The image has 12 * 1024 + 40 = 12328 bytes, which is 96 blocks of 128 and a part of one
        // more; 97 whole blocks make the 12416 bytes expected here.
        EXPECT_EQ(summary_fields(r.out, b->name), (Fields{b->name, "APP 1.0", "APP 1.0", "12416", "0", "1", "updated"}))
            << r.out;
    }
    // At once: a board's first line comes before another board's last.
    const auto first_of_1 = std::find(texts.order.begin(), texts.order.end(), names[1]);
    // Searching from the back gives a reverse iterator, and rend() - last_of_0 - 1 turns it into
    // an index from the front. For lines of ports 0, 1, 0 the check is 1 < 2 and holds; for 0, 0,
    // 1, 1, one board after the other, it is 2 < 1 and fails.
    const auto last_of_0 = std::find(texts.order.rbegin(), texts.order.rend(), names[0]);
    EXPECT_LT(first_of_1 - texts.order.begin(), texts.order.rend() - last_of_0 - 1);
    EXPECT_NE(r.out.find("\nAll 3 boards ended with status 1; exit status 1\nexit done \n\r"), std::string::npos)
        << r.out;
}

// The failure in the middle must neither stop the boards on either side nor be hidden by them:
// both neighbours end with exact flash, while the run as a whole ends with 3.
TEST(MultiportE2E, AFailingBoardAmongGoodOnesEndsItsOwnRunOnly)
{
    const std::vector<uint8_t> image = image_bytes(4096, 3);
    const std::vector<uint8_t> before = patterned_flash();
    TempDir work;
    write_file(work.file("fw.bin"), image);
    // The middle board never answers the update-requested signature.
    auto boards = start_boards({{"--state", "boot"}, {"--state", "boot", "--drop", "signature:*"}, {"--state", "boot"}},
                               before);
    const RunResult r = run_program({QUILLAN_BIN, "-r", "fw.bin", "-p",
                                     boards[0]->session->port() + "," + boards[1]->session->port() + "," +
                                         boards[2]->session->port()},
                                    work.path(), 120s);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(boards[0]->session->flash(), flash_after_update(before, image));
    EXPECT_EQ(boards[2]->session->flash(), flash_after_update(before, image));
    const std::vector<uint8_t> failed_flash = boards[1]->session->flash();  // never erased nor written
    // The comparison covers offsets 0x10200 up to 0x40000, where the application begins; bytes
    // outside that range are not checked here.
    EXPECT_TRUE(std::equal(before.begin() + 0x10200, before.begin() + 0x40000, failed_flash.begin() + 0x10200));
    // A dash fills the column of the version after the update, so the row keeps its number of
    // columns even though the board never got that far.
    EXPECT_EQ(summary_fields(r.out, boards[1]->name),
              (Fields{boards[1]->name, "BOOT 2.1", "-", "0", "4", "3", "FAILED: unable to write signature!"}))
        << r.out;  // every attempt timed out
    EXPECT_NE(r.out.find("\n" + boards[1]->name + " failed: unable to write signature!\n"
                         "2 of 3 boards succeeded, 1 failed; exit status 3\nexit done \n\r"),
              std::string::npos)
        << r.out;
    const PortTexts texts = split_by_port(r.out, {boards[0]->name, boards[1]->name, boards[2]->name});
    EXPECT_TRUE(texts.whole) << "at: " << texts.fault << "\n" << r.out;
    // The board's own lines and the summary word the same failure differently: "set signature"
    // here, "write signature!" in the row above.
    EXPECT_NE(texts.text.at(boards[1]->name).find("unable to set signature ! \n\r"), std::string::npos);
}

// One board starts in its application and the other in its boot loader; both must give the same
// bytes. Unlike an update, which ends with 1, a successful read-out ends with 0.
TEST(MultiportE2E, ReadOutOfTwoBoardsWritesAFilePerPort)
{
    std::vector<uint8_t> flash = patterned_flash();
    auto boards = start_boards({{"--state", "app"}, {"--state", "boot"}}, flash);
    TempDir work;
    const RunResult r = run_program({QUILLAN_BIN, "-w", "out.bin", "-g", "0x08010000", "-l", "1000", "-p",
                                     boards[0]->session->port(), "-p", boards[1]->session->port()},
                                    work.path(), 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Address 0x08010000 is offset 0x10000 in the flash. The 1000 bytes asked for need 8 blocks of
    // 128, so 1024 bytes are written.
    const std::vector<uint8_t> expected(flash.begin() + 0x10000, flash.begin() + 0x10000 + 1024);  // whole blocks
    for (const auto& b : boards) {
        SCOPED_TRACE(b->name);
        EXPECT_EQ(read_file(work.file("out.bin." + b->name)), expected);
        // The empty line ahead of the message carries the prefix as well, so the prefix is
        // expected twice.
        EXPECT_NE(r.out.find("[" + b->name + "] \n[" + b->name + "] Read uC memory to file out.bin." + b->name + " \n\r"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(summary_fields(r.out, b->name)[3], "1024") << r.out;
        EXPECT_EQ(summary_fields(r.out, b->name).back(), "read") << r.out;
    }
    // The name without a port suffix must stay unused, as the ports would otherwise share one
    // file.
    EXPECT_FALSE(std::ifstream(work.file("out.bin")).good());
}

TEST(MultiportE2E, APortThatDoesNotOpenIsNamedOnStandardError)
{
    const std::vector<uint8_t> before = patterned_flash();
    TempDir work;
    write_file(work.file("fw.bin"), image_bytes(1024, 5));
    auto boards = start_boards({{"--state", "boot"}}, before);
    const RunResult r = run_program({QUILLAN_BIN, "-r", "fw.bin", "-p", boards[0]->session->port() + ",/dev/quillan-none"},
                                    work.path(), 60s);
    EXPECT_EQ(r.status, 3);
    // rfind with position 0 tests for a beginning. The port that fails to open must be the first
    // thing on standard error, with the prefix on both of its lines.
    EXPECT_EQ(r.err.rfind("[quillan-none] Could not open Comport: /dev/quillan-none\n[quillan-none] No such port", 0), 0u)
        << r.err;
    EXPECT_NE(r.out.find("[quillan-none] Could not init local system, Exiting... !\n\r"), std::string::npos) << r.out;
    // The summary joins the two lines of standard error into one reason, with a colon between
    // them.
    EXPECT_EQ(summary_fields(r.out, "quillan-none").back().rfind(
                  "FAILED: Could not open Comport: /dev/quillan-none: No such port", 0),
              0u)
        << r.out;
    EXPECT_EQ(summary_fields(r.out, boards[0]->name).back(), "updated") << r.out;
}

TEST(MultiportE2E, ABoardThatGoesAwayEndsOnlyItsOwnRun)
{
    const std::vector<uint8_t> image = image_bytes(16 * 1024, 9);
    const std::vector<uint8_t> before = patterned_flash();
    TempDir work;
    write_file(work.file("fw.bin"), image);
    // Paced, so that the run is still writing when the first board dies.
    auto boards = start_boards({{"--state", "boot", "--baud", "115200"}, {"--state", "boot", "--baud", "115200"}}, before);
    Process quillan({QUILLAN_BIN, "-r", "fw.bin", "-p", boards[0]->session->port() + "," + boards[1]->session->port()},
                    work.path());
    // By 256 bytes the first board is well into its writing. The remaining blocks of the 16 KiB,
    // at 115200 baud, leave time to end it before the update is complete.
    ASSERT_TRUE(quillan.wait_for_output("[" + boards[0]->name + "] Bytes sent: 00000256", 30s));
    boards[0]->session->kill_board();
    const RunResult r = quillan.wait(60s);
    EXPECT_EQ(r.status, 3) << r.out;
    // The text stops at the colon because the system's own reason follows it, and that wording is
    // not fixed here.
    const std::string lost = "Lost the serial port " + boards[0]->session->port() + ": ";
    EXPECT_NE(r.out.find("[" + boards[0]->name + "] " + lost), std::string::npos) << r.out;
    EXPECT_EQ(summary_fields(r.out, boards[0]->name).back().rfind("FAILED: " + lost, 0), 0u) << r.out;
    EXPECT_EQ(summary_fields(r.out, boards[1]->name).back(), "updated") << r.out;
    EXPECT_EQ(boards[1]->session->flash(), flash_after_update(before, image));
    EXPECT_NE(r.out.find("\n" + boards[0]->name + " failed: " + lost), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1 of 2 boards succeeded, 1 failed; exit status 3\nexit done \n\r"), std::string::npos)
        << r.out;
}

// The third port does not exist, so the table has to show a failed row beside two working ones
// from the start of the run to its end.
TEST(MultiportE2E, OnATerminalATableRedrawnInPlaceTakesThePlaceOfTheLines)
{
    const std::vector<uint8_t> image = image_bytes(8 * 1024, 11);
    const std::vector<uint8_t> before = patterned_flash();
    TempDir work;
    write_file(work.file("fw.bin"), image);
    // Paced, so that the run lasts for several drawings.
    auto boards = start_boards({{"--state", "boot", "--baud", "115200"}, {"--state", "boot", "--baud", "115200"}}, before);
    const RunResult r = run_on_terminal(
        {"-r", "fw.bin", "-p", boards[0]->session->port() + "," + boards[1]->session->port() + ",/dev/quillan-none"},
        work.path());
    EXPECT_EQ(r.status, 3) << r.out;
    for (const auto& b : boards) {
        SCOPED_TRACE(b->name);
        EXPECT_EQ(r.out.find("[" + b->name + "] "), std::string::npos) << r.out;  // no port's own lines
        EXPECT_EQ(b->session->flash(), flash_after_update(before, image));
    }
    // Drawn, then drawn again over itself: up over the counts, the header and three rows.
    const size_t first = r.out.find("PORT ");
    // Escape sequence for moving the cursor up 5 lines: one line of counts, one header and three
    // rows. Another number of ports would change the 5.
    const size_t redraw = r.out.find("\x1b[5A");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(redraw, std::string::npos) << r.out;
    EXPECT_LT(first, redraw);
    // The port that did not open says why above the table, once.
    const std::string why = "[quillan-none] Could not open Comport: /dev/quillan-none";
    // Only standard output is captured here, so finding the message shows that on a terminal it
    // goes there, and not to standard error as in a run without one.
    EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
    // The first and the last match being the same place means that there is exactly one.
    EXPECT_EQ(r.out.find(why), r.out.rfind(why)) << r.out;
    // The last drawing, then the summary.
    const size_t summary = r.out.find("Summary:");
    ASSERT_NE(summary, std::string::npos) << r.out;
    // From the last cursor movement before the summary up to the summary, which is the final state
    // of the table without the earlier drawings.
    const std::string last = r.out.substr(r.out.rfind("\x1b[5A", summary), summary - r.out.rfind("\x1b[5A", summary));
    EXPECT_NE(last.find(boards[0]->name + " "), std::string::npos) << last;
    EXPECT_NE(last.find("done"), std::string::npos) << last;
    EXPECT_NE(last.find("FAILED"), std::string::npos) << last;
    // 8 * 1024 bytes in blocks of 128 make 64 blocks.
    EXPECT_NE(last.find("64 / 64"), std::string::npos) << last;
    EXPECT_NE(last.find("3 boards: 2 done, 1 failed, 0 at work"), std::string::npos) << last;
    EXPECT_NE(r.out.find("2 of 3 boards succeeded, 1 failed; exit status 3"), std::string::npos) << r.out;
}

// The most boards one run takes, one of them silent and one lost half-way:
// every other flash exact, the two failures named at the summary's end, and
// every remaining port's settings as they were found.
TEST(MultiportE2E, SixtyFourBoardsWithASilentOneAndALostOne)
{
    constexpr size_t kBoards = 64;
    constexpr size_t kSilent = 17;
    constexpr size_t kLost = 42;
    const std::vector<uint8_t> image = image_bytes(32 * 1024, 13);
    const std::vector<uint8_t> before = patterned_flash();
    TempDir work;
    write_file(work.file("fw.bin"), image);
    std::vector<std::vector<std::string>> options(kBoards, {"--state", "boot"});
    options[kSilent].push_back("--silent");
    // Replaces the whole list, so this board alone is paced; the others run without a line speed
    // to hold them back.
    options[kLost] = {"--state", "boot", "--baud", "115200"};  // paced: still writing when it goes
    auto boards = start_boards(options, before);
    const CookedPorts cooked = cook_ports(boards);
    const std::string& ports = cooked.list;
    const std::vector<termios>& found = cooked.found;
    Process quillan({QUILLAN_BIN, "-r", "fw.bin", "-p", ports}, work.path());
    ASSERT_TRUE(quillan.wait_for_output("[" + boards[kLost]->name + "] Bytes sent: 00000256", 60s));
    boards[kLost]->session->kill_board();
    const RunResult r = quillan.wait(120s);
    EXPECT_EQ(r.status, 3) << r.out;
    for (size_t i = 0; i < kBoards; ++i) {
        SCOPED_TRACE(boards[i]->name);
        if (i == kLost) continue;  // its device has gone
        // Checked for the silent board too: a run that never got a connection must still put its
        // port back.
        EXPECT_TRUE(same_settings(settings_of(boards[i]->session->port()), found[i]));
        if (i == kSilent) continue;
        EXPECT_EQ(summary_fields(r.out, boards[i]->name).back(), "updated");
        EXPECT_EQ(boards[i]->session->flash(), flash_after_update(before, image));
    }
    // The newline at the end makes this the whole reason, whereas the check for the lost board
    // stops before the system's wording.
    EXPECT_NE(r.out.find("\n" + boards[kSilent]->name + " failed: Could not connect to remote system\n"), std::string::npos)
        << r.out.substr(r.out.find(kSummary));
    EXPECT_NE(r.out.find("\n" + boards[kLost]->name + " failed: Lost the serial port " + boards[kLost]->session->port()),
              std::string::npos)
        << r.out.substr(r.out.find(kSummary));
    // 64 boards less the silent one and the lost one leave 62.
    EXPECT_NE(r.out.find("\n62 of 64 boards succeeded, 2 failed; exit status 3\nexit done \n\r"), std::string::npos)
        << r.out.substr(r.out.find(kSummary));
}

// Ctrl-C with 64 boards at work ends the run at once, every port put back.
TEST(MultiportE2E, CtrlCEndsSixtyFourBoardsAndPutsEveryPortBack)
{
    constexpr size_t kBoards = 64;
    TempDir work;
    write_file(work.file("fw.bin"), image_bytes(64 * 1024, 14));
    // At 115200 baud and at least ten bits a byte, 64 KiB needs more than 5 seconds on the line,
    // which gives the last board time to begin before the first is finished.
    auto boards = start_boards(std::vector<std::vector<std::string>>(kBoards, {"--state", "boot", "--baud", "115200"}),
                               patterned_flash());
    const CookedPorts cooked = cook_ports(boards);
    const std::string& ports = cooked.list;
    const std::vector<termios>& found = cooked.found;
    Process quillan({QUILLAN_BIN, "-r", "fw.bin", "-p", ports}, work.path());
    // The signal may go out only after each board has reported bytes sent, so that every port has
    // been opened and its settings changed by then.
    for (const auto& b : boards) ASSERT_TRUE(quillan.wait_for_output("[" + b->name + "] Bytes sent: ", 60s)) << b->name;
    quillan.signal(SIGINT);
    const RunResult r = quillan.wait(5s);
    // 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
    EXPECT_EQ(r.status, 130);
    // The boards are still running here, so their ports exist and can be asked for their settings
    // after quillan has gone.
    for (size_t i = 0; i < kBoards; ++i)
        EXPECT_TRUE(same_settings(settings_of(boards[i]->session->port()), found[i])) << boards[i]->name;
}
