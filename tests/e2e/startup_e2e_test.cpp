// Whole runs of the quillan binary: command line, start-up, shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/pty.h"
#include "tests/fixtures/process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBanner = "Firmware update utility v1.1, visit https://quillan.example.org \n\r";

// Answers every version query on the pty like an application would, until stopped.
class VersionPeer {
public:
    explicit VersionPeer(PtyPair& pty) : thread_([this, &pty] {
        while (!stop_) {
            FrameBuffer req;
            FrameResult r{};
            if (pty.read_frame(req, 50ms, &r) && r == FRAME_COMPLETE && req[FRAME_CMD] == CMD_VERSION)
                pty.write(make_frame(CLASS_READ, CMD_VERSION, {'A', 'P', 'P', 0}));
        }
    }) {}
    ~VersionPeer()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

termios settings_of(const std::string& path)
{
    termios t{};
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    tcgetattr(fd, &t);
    close(fd);
    return t;
}

}  // namespace

TEST(StartupE2E, RejectedCommandLinesPrintNoBannerAndExit1)
{
    struct Case {
        std::vector<std::string> args;
        std::string out_prefix;
        std::string err;
    };
    const std::string usage_head = "        Usage: quillan [-vghls] [-[rwRWM] filename.bin] [-p <port>] \n";
    const std::vector<Case> cases = {
        {{"-h"}, usage_head, ""},
        {{"-q"}, usage_head, std::string(QUILLAN_BIN) + ": invalid option -- q\n"},
        {{"-p"}, usage_head, std::string(QUILLAN_BIN) + ": option requires an argument -- p\n"},
        {{"-b", "1000"}, "", "Invalid baud rate, valid options are:\n 1200\n 2400\n 4800\n 9600\n 19200\n 38400\n 57600\n"
                             " 115200\n 128000\n 256000\n 230400\n 460800\n 921600\n"},
        {{"-r", "a", "-w", "b"}, "", "ERROR: Invalid options, can't read & write at the same time\n"},
        {{"stray"}, "Invalid option ====> stray <====\r\n\n" + usage_head, ""},
        {{"-v"}, usage_head, "ERROR: Invalid usage, -v is only valid when writing\n"},
        {{"-w", "out.bin"}, usage_head, "ERROR: Invalid usage, please specify a length\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QUILLAN_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
        if (!c.out_prefix.empty()) {
            EXPECT_TRUE(r.out.ends_with("\n        -h Show this help\n")) << r.out;
        }
        EXPECT_EQ(r.out.find("Firmware update utility"), std::string::npos);
        EXPECT_EQ(r.out.find("exit done"), std::string::npos);
    }
}

TEST(StartupE2E, MissingPortFailsWithStatus3)
{
    RunResult r = run_program({QUILLAN_BIN, "-p", "/dev/quillan-no-such-port"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Could not open Comport: /dev/quillan-no-such-port");
    EXPECT_EQ(r.out, kBanner + "Could not init local system, Exiting... !\n\rexit done \n\r");
}

TEST(StartupE2E, ConfiguresThePortAndPutsItsSettingsBack)
{
    for (const char* rate : {"115200", "9600"}) {
        PtyPair pty;
        // Cooked settings that the run must not leave behind changed.
        termios cooked = settings_of(pty.slave_path());
        cooked.c_lflag |= ECHO | ICANON;
        cooked.c_oflag |= OPOST;
        {
            int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
            tcsetattr(fd, TCSANOW, &cooked);
            close(fd);
        }
        const termios before = settings_of(pty.slave_path());
        VersionPeer peer(pty);
        RunResult r = run_program({QUILLAN_BIN, "-p", pty.slave_path(), "-b", rate});
        SCOPED_TRACE(rate);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        const std::string head = kBanner + "Serial Config: " + pty.slave_path() + " " + rate + " 8N1\n";
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        EXPECT_TRUE(r.out.ends_with("\n\rexit done \n\r")) << r.out;
        const termios after = settings_of(pty.slave_path());
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    }
}

// A port in use cannot be opened a second time; SIGTERM, SIGINT and SIGHUP
// end a waiting run with 143, 130 and 129 and put the port's settings back.
TEST(StartupE2E, PortInUseAndInterruptedRuns)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        PtyPair pty;
        const termios before = settings_of(pty.slave_path());
        // -n on a silent line: the version query waits for ever.
        Process first({QUILLAN_BIN, "-n", "-p", pty.slave_path()});
        ASSERT_TRUE(first.wait_for_output("Get SW version", 5s) || first.wait_for_output("Serial Config", 5s));
        RunResult second = run_program({QUILLAN_BIN, "-p", pty.slave_path()});
        EXPECT_EQ(second.status, 3);
        EXPECT_EQ(second.err, "Could not open Comport: " + pty.slave_path());
        first.signal(sig);
        RunResult r = first.wait(5s);
        EXPECT_EQ(r.status, 128 + sig);
        const termios after = settings_of(pty.slave_path());
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    }
}

// -n: the version query's attempt outlasts both of its time-outs (2 x 1500 ms)
// without a time-out line or a second request, and a reply that comes late is
// still taken.
TEST(StartupE2E, NoBusTimeoutWaitsPastEveryTimeOut)
{
    PtyPair pty;
    Process run({QUILLAN_BIN, "-n", "-p", pty.slave_path()});
    FrameBuffer req;
    ASSERT_TRUE(pty.read_frame(req, 5s));
    EXPECT_EQ(req[FRAME_CMD], CMD_VERSION);
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(pty.read_frame(req, 10ms)) << "the request went out again";
    pty.write(make_frame(CLASS_READ, CMD_VERSION, {'A', 'P', 'P', 0}));
    RunResult r = run.wait(5s);
    EXPECT_EQ(r.out.find("Response Timeout"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("APP"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);  // no operation asked for
}
