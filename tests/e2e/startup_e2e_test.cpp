// Whole runs of the quillan binary: command line, start-up, shutdown.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quillan/ports.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/process.h"

using namespace std::chrono_literals;
using quillan::PortInfo;
using quillan::list_ports;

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

// The start of a command line that runs a program as an unprivileged user
// (nobody, no supplementary groups); empty when this test is not root.
std::vector<std::string> as_nobody()
{
    if (geteuid() != 0) return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

std::vector<std::string> with(std::vector<std::string> prefix, const std::vector<std::string>& argv)
{
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

const std::string kOpenFailedOut = kBanner + "Could not init local system, Exiting... !\n\rexit done \n\r";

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
    std::string present;
    for (const PortInfo& p : list_ports()) present += (present.empty() ? "" : ", ") + p.path;
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Could not open Comport: /dev/quillan-no-such-port\n" +
                         (present.empty() ? std::string("No such port, and no serial port is present\n")
                                          : "No such port; the serial ports present: " + present + "\n"));
    EXPECT_EQ(r.out, kOpenFailedOut);
}

TEST(StartupE2E, HelpVersionAndPortListEndWithStatus0)
{
    RunResult help = run_program({QUILLAN_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("        Usage: quillan [-vghls] [-[rwRWM] filename.bin] [-p <port>] \n"));
    EXPECT_NE(help.out.find("\n        -h Show this help\n        --list-ports  list the serial ports"), std::string::npos)
        << help.out;

    RunResult version = run_program({QUILLAN_BIN, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quillan " QUILLAN_VERSION "\n");
    EXPECT_EQ(version.err, "");

    RunResult list = run_program({QUILLAN_BIN, "--list-ports"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, "");
    const std::vector<PortInfo> ports = list_ports();
    if (ports.empty()) {
        EXPECT_EQ(list.out, "No serial port found.\n");
    } else {
        EXPECT_TRUE(list.out.starts_with("PORT ")) << list.out;
        for (const PortInfo& p : ports) EXPECT_NE(list.out.find("\n" + p.path + " "), std::string::npos) << p.path;
    }

    // A selector that no adapter here matches: status 3 before any port is opened.
    RunResult none = run_program({QUILLAN_BIN, "-p", "usb:fff0:0001:NOSUCH"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.out, kOpenFailedOut);
    bool usb_present = false;
    for (const PortInfo& p : ports) usb_present = usb_present || p.usb;
    if (!usb_present) {
        EXPECT_EQ(none.err, "No serial port matches usb:fff0:0001:NOSUCH, and no USB serial port is present\n");
    } else {
        EXPECT_TRUE(none.err.starts_with("No serial port matches usb:fff0:0001:NOSUCH; the USB serial ports present:\n"))
            << none.err;
    }
}

// A port this user may not open: the group that may, and the command that
// joins it; where the group could not help, the device's owner and mode.
TEST(StartupE2E, PermissionDeniedNamesTheGroupAndTheFix)
{
    PtyPair pty;
    const std::string path = pty.slave_path();
    std::string expected;
    if (geteuid() == 0) {
        const group* dialout = getgrnam("dialout");
        ASSERT_NE(dialout, nullptr) << "no dialout group";
        ASSERT_EQ(chown(path.c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(path.c_str(), 0660), 0);
        expected = "Permission denied: the port belongs to group dialout; join it with: sudo usermod -aG dialout "
                   "nobody (then log in again)\n";
    } else {
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const group* g = getgrgid(st.st_gid);
        const passwd* u = getpwuid(st.st_uid);
        ASSERT_TRUE(g && u);
        expected = std::string("Permission denied: owner ") + u->pw_name + ", group " + g->gr_name + ", mode 0000\n";
    }
    RunResult r = run_program(with(as_nobody(), {QUILLAN_BIN, "-p", path}));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Could not open Comport: " + path + "\n" + expected);
    EXPECT_EQ(r.out, kOpenFailedOut);
}

// Another program holds the port exclusively (TIOCEXCL, no lock): the user
// is refused and told which process holds it.
TEST(StartupE2E, PortHeldExclusivelyNamesTheHolder)
{
    PtyPair pty;
    const std::string path = pty.slave_path();
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_NAME, "port-holder");
        // As the user quillan runs as, so that it may read this process's /proc entries.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        prctl(PR_SET_DUMPABLE, 1);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder did not start";
    close(ready[0]);

    RunResult r = run_program(with(as_nobody(), {QUILLAN_BIN, "-p", path}));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Run as root, this test's own descriptor of the pty stays unseen to nobody.
    const std::string held_by = geteuid() == 0 ? "process " + std::to_string(holder) + " (port-holder)"
                                : holder < getpid()
                                    ? "processes " + std::to_string(holder) + " (port-holder), " +
                                          std::to_string(getpid()) + " (e2e_test)"
                                    : "processes " + std::to_string(getpid()) + " (e2e_test), " +
                                          std::to_string(holder) + " (port-holder)";
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Could not open Comport: " + path + "\nThe port is in use by " + held_by + "\n");
    EXPECT_EQ(r.out, kOpenFailedOut);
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
        EXPECT_EQ(second.err, "Could not open Comport: " + pty.slave_path() + "\nThe port is in use by process " +
                                  std::to_string(first.pid()) + " (quillan)\n");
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
