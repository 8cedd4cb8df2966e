// How a run ends when it is told to, or when nobody reads its output: the
// status it ends with, the port's settings put back and its exclusive flag
// cleared, so that the next user, not only root, can open the port.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "tests/e2e/board_session.h"
#include "tests/fixtures/pty.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr size_t APP_OFFSET = 0x08010200 - FLASH_BASE_ADDR;
constexpr size_t SIG_OFFSET = 0x08010100 - FLASH_BASE_ADDR;

void expect_same_settings(const termios& before, const termios& after, const char* name)
{
    EXPECT_EQ(after.c_iflag, before.c_iflag) << name;
    EXPECT_EQ(after.c_oflag, before.c_oflag) << name;
    EXPECT_EQ(after.c_cflag, before.c_cflag) << name;
    EXPECT_EQ(after.c_lflag, before.c_lflag) << name;
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0) << name;
}

// 0 when a user other than root can open the port now, else the errno of
// the refusal. The exclusive flag keeps out everyone but root, so as root the
// port is opened as nobody (after making the device open to everyone).
int unprivileged_open_error(const std::string& path)
{
    if (geteuid() != 0) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }
    chmod(path.c_str(), 0666);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool answers_version(PtyPair& pty)
{
    pty.write(make_frame(CLASS_READ, CMD_VERSION, Bytes(TOOL_ID, TOOL_ID + sizeof TOOL_ID), 5, 1, 0));
    FrameBuffer f;
    FrameResult r = 0;
    return pty.read_frame(f, 3s, &r) && r == FRAME_COMPLETE && f[FRAME_CMD] == CMD_VERSION;
}

struct SignalCase {
    const char* name;
    int sig;
};
constexpr SignalCase kSignals[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};

// Every signal that ends a run, during an update and while serving: the
// status, the settings found at open, and the port open to the next user.
TEST(Signals, EndTheRunAndLeaveThePortAsItWas)
{
    for (const auto& c : kSignals) {
        {
            SCOPED_TRACE(std::string(c.name) + " while updating");
            TempDir dir;
            write_file(dir.file("fw.bin"), image_bytes(64 * 1024));
            BoardSession board(dir, {"--baud", "115200"});  // paced: the update takes seconds
            make_cooked(board.port());
            const termios before = settings_of(board.port());
            ASSERT_EQ(unprivileged_open_error(board.port()), 0) << "the port is closed to others before the run";
            Process run({QUILLAN_BIN, "-p", board.port(), "-r", "fw.bin"}, dir.path());
            ASSERT_TRUE(run.wait_for_output("Bytes sent: 00000256", 20s));
            run.signal(c.sig);
            const RunResult r = run.wait(10s);
            EXPECT_EQ(r.status, 128 + c.sig) << r.out;
            expect_same_settings(before, settings_of(board.port()), c.name);
            EXPECT_EQ(unprivileged_open_error(board.port()), 0) << std::strerror(unprivileged_open_error(board.port()));
        }
        {
            SCOPED_TRACE(std::string(c.name) + " while serving");
            TempDir dir;
            PtyPair pty;
            make_cooked(pty.slave_path());
            const termios before = settings_of(pty.slave_path());
            ASSERT_EQ(unprivileged_open_error(pty.slave_path()), 0) << "the port is closed to others before the run";
            Process run({QUILLAN_BIN, "-s", "-p", pty.slave_path()}, dir.path());
            ASSERT_TRUE(run.wait_for_output("Waiting for incoming connection", 10s));
            ASSERT_TRUE(answers_version(pty));
            run.signal(c.sig);
            const RunResult r = run.wait(10s);
            EXPECT_EQ(r.status, 128 + c.sig) << r.out;
            expect_same_settings(before, settings_of(pty.slave_path()), c.name);
            EXPECT_EQ(unprivileged_open_error(pty.slave_path()), 0)
                << std::strerror(unprivileged_open_error(pty.slave_path()));
        }
    }
}

// A signal ignored when the run starts stays ignored: SIGHUP under nohup,
// SIGINT and SIGQUIT in a job that a script put in the background. The
// station goes on serving and still ends, with everything put back, on SIGTERM.
TEST(Signals, InheritedIgnoresStay)
{
    struct Case {
        const char* name;
        bool background;  // started by sh with &, else by nohup
        int sig;
    };
    const Case cases[] = {{"nohup, SIGHUP", false, SIGHUP},
                          {"background job, SIGINT", true, SIGINT},
                          {"background job, SIGQUIT", true, SIGQUIT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PtyPair pty;
        make_cooked(pty.slave_path());
        const termios before = settings_of(pty.slave_path());
        const std::string pid_file = dir.file("pid");
        std::vector<std::string> argv = {"/usr/bin/nohup", QUILLAN_BIN, "-s", "-p", pty.slave_path()};
        if (c.background)
            argv = {"/bin/sh", "-c", "\"$0\" -s -p \"$1\" & echo $! >\"$2\"; wait $!", QUILLAN_BIN,
                    pty.slave_path(), pid_file};
        Process run(argv, dir.path());
        ASSERT_TRUE(run.wait_for_output("Waiting for incoming connection", 10s));
        pid_t pid = run.pid();
        if (c.background) std::ifstream(pid_file) >> pid;
        ASSERT_GT(pid, 0);
        kill(pid, c.sig);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(answers_version(pty)) << "the ignored signal ended the station";
        kill(pid, SIGTERM);
        const RunResult r = run.wait(10s);
        EXPECT_EQ(r.status, 143) << r.out;
        expect_same_settings(before, settings_of(pty.slave_path()), c.name);
    }
}

// `quillan -r fw.bin | head -c 300`: the reader goes away early on; the
// update goes on to its end, the flash is exact and the port put back.
TEST(Signals, UpdateOutlivesTheReaderOfItsOutput)
{
    TempDir dir;
    const Bytes image = image_bytes(16 * 1024);
    write_file(dir.file("fw.bin"), image);
    BoardSession board(dir, {"--baud", "115200"});  // about 1.5 s: the reader is gone long before the end
    make_cooked(board.port());
    const termios before = settings_of(board.port());
    const std::string pipeline = "\"$0\" -p \"$1\" -r fw.bin | head -c 300; exit ${PIPESTATUS[0]}";
    const RunResult r = run_program({"/bin/bash", "-c", pipeline, QUILLAN_BIN, board.port()}, dir.path());
    EXPECT_EQ(r.status, 1) << "a complete update of a board in its bootloader";
    EXPECT_EQ(r.out.size(), 300u);
    expect_same_settings(before, settings_of(board.port()), "after the pipeline");
    EXPECT_EQ(unprivileged_open_error(board.port()), 0);
    const Bytes flash = board.flash();
    ASSERT_EQ(flash.size(), FLASH_BYTES);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + APP_OFFSET)) << "flash differs from the image";
    EXPECT_EQ(Bytes(flash.begin() + SIG_OFFSET, flash.begin() + SIG_OFFSET + 4), (Bytes{0xFC, 0xAF, 0xFF, 0xFF}));
}

}  // namespace
