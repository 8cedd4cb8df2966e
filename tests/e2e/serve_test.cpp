// The serve loop of the real binary (quillan -s) over a pty, driven by a
// scripted master; keys come on a pipe or on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const Bytes kToolId(TOOL_ID, TOOL_ID + sizeof TOOL_ID);

struct Reply {
    uint8_t station_a, station_b, seq, cls, cmd;
    Bytes data;
};

// A serving quillan on one end of a pty; the test is the master.
class ServeSession {
public:
    ServeSession() : proc_({QUILLAN_BIN, "-s", "-p", pty_.slave_path()}, dir_.path())
    {
        EXPECT_TRUE(proc_.wait_for_output("Waiting for incoming connection, for quit press 'q' key !\n\r", 10s));
    }
    // Sends a frame and returns the reply; false when none came.
    bool ask(const Bytes& frame, Reply& reply, std::chrono::milliseconds limit = 3s)
    {
        pty_.write(frame);
        FrameBuffer f;
        FrameResult r = 0;
        if (!pty_.read_frame(f, limit, &r)) return false;
        EXPECT_EQ(r, FRAME_COMPLETE);
        reply = {f[FRAME_STATION_A], f[FRAME_STATION_B], f[FRAME_SEQ], f[FRAME_CLASS], f[FRAME_CMD],
                 Bytes(f.data(), f.data() + f.length())};
        return true;
    }
    Reply ask(const Bytes& frame)
    {
        Reply r{};
        EXPECT_TRUE(ask(frame, r)) << "no reply";
        return r;
    }
    // Nothing comes back within a while.
    void expect_silence(const Bytes& frame)
    {
        pty_.write(frame);
        EXPECT_TRUE(pty_.read_for(300ms, 600ms).empty());
    }
    PtyPair& pty() { return pty_; }
    Process& proc() { return proc_; }

private:
    PtyPair pty_;
    TempDir dir_;
    Process proc_;
};

Bytes version_request(const Bytes& data = kToolId) { return make_frame(CLASS_READ, CMD_VERSION, data, 5, 1, 0); }

TEST(ServeLoop, VersionRequestGetsToolIdFromTheOtherStationWithSequenceSteppingByTwo)
{
    ServeSession s;
    const Reply r = s.ask(version_request());
    EXPECT_EQ(r.station_a, 0);
    EXPECT_EQ(r.station_b, 1);
    EXPECT_EQ(r.seq, 2);
    EXPECT_EQ(r.cls, CLASS_READ);
    EXPECT_EQ(r.cmd, CMD_VERSION);
    EXPECT_EQ(r.data, kToolId);
    EXPECT_TRUE(s.proc().wait_for_output("\n Remote SW: QX_TOOL17\n", 2s));

    // the request's own sequence number plays no part
    const uint8_t expected[] = {4, 6, 8, 10, 12, 14, 0, 2};
    for (uint8_t want : expected) EXPECT_EQ(s.ask(make_frame(CLASS_READ, CMD_MEM_READ, {}, 9)).seq, want);

    // an identifier without a terminator is cut at nine characters
    s.ask(version_request(Bytes(20, 'x')));
    EXPECT_TRUE(s.proc().wait_for_output("\n Remote SW: xxxxxxxxx\n", 2s));
    s.proc().send_stdin("q");
    EXPECT_EQ(s.proc().wait(10s).status, 0);
}

TEST(ServeLoop, RepliesByClass)
{
    ServeSession s;
    struct Case {
        Bytes request;
        uint8_t cls, cmd;
        Bytes data;
    };
    const Case cases[] = {
        // class 0 before anything else: what tx_frame held after start-up
        {make_frame(0, 0x44, {1, 2, 3}), 0, 0, {}},
        {make_frame(CLASS_READ, CMD_MEM_READ, {0x08, 0, 0, 0}), CLASS_READ, CMD_MEM_READ, {}},
        {make_frame(CLASS_WRITE, CMD_MEM_WRITE, Bytes(132, 0x5A)), CLASS_WRITE, CMD_MEM_WRITE, {}},
        {make_frame(CLASS_EXEC, 0x26, {}), CLASS_EXEC, 0x26, {0}},
        {make_frame(CLASS_EXEC, CMD_FILE_OPEN, {'n', 'o'}), CLASS_EXEC, CMD_FILE_OPEN, {0}},
        {version_request(), CLASS_READ, CMD_VERSION, kToolId},
        // an unknown class after a version reply repeats that reply
        {make_frame(7, 0x01, {}), CLASS_READ, CMD_VERSION, kToolId},
    };
    for (const auto& c : cases) {
        const Reply r = s.ask(c.request);
        EXPECT_EQ(r.cls, c.cls);
        EXPECT_EQ(r.cmd, c.cmd);
        EXPECT_EQ(r.data, c.data);
    }
    s.proc().send_stdin("q");
    EXPECT_EQ(s.proc().wait(10s).status, 0);
}

TEST(ServeLoop, DamagedFramesAreCountedAndUnansweredAndOnlyLowerCaseQuits)
{
    ServeSession s;
    Bytes bad_crc = version_request();
    bad_crc.back() ^= 0x01;
    s.expect_silence(bad_crc);
    Bytes too_long = {FRAME_START_BYTE, 1, 0, 1, CLASS_WRITE, CMD_MEM_WRITE, 0x01, 0xF7};  // L = 503
    too_long.resize(too_long.size() + 20, 0);
    s.expect_silence(too_long);

    s.proc().send_stdin("Qx");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.ask(version_request()).cmd, CMD_VERSION) << "still serving after Q";
    s.proc().send_stdin("q");
    const RunResult r = s.proc().wait(10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\r\nCRC errors: 1 Timeout errors: 0 Framing errors: 1\r\nclosing...\n\rexit done \n\r"),
              std::string::npos)
        << r.out;
}

// A request broken off (its length field promised 40 bytes, 6 came) takes in
// the bytes behind it until its length is reached; no quiet time cuts it, so
// the bytes of one frame may pause as long as they like (an adapter's packets).
// It then fails its CRC, and the request after it is answered.
TEST(ServeLoop, BrokenRequestEndsWithItsLengthAndPausesCutNoFrame)
{
    ServeSession s;
    const Bytes half = {FRAME_START_BYTE, 1, 0, 1, CLASS_EXEC, CMD_DIR, 0x00, 0x28, 'a', 'b', 'c', 'd', 'e', 'f'};
    s.pty().write(half);
    std::this_thread::sleep_for(250ms);
    s.pty().write(Bytes(36, 0x55));  // the rest of its 40 bytes and its CRC
    EXPECT_EQ(s.ask(version_request()).cmd, CMD_VERSION) << "the request after the broken one was swallowed";

    const Bytes whole = version_request();
    s.pty().write(Bytes(whole.begin(), whole.begin() + 7));
    std::this_thread::sleep_for(300ms);
    s.pty().write(Bytes(whole.begin() + 7, whole.end()));
    FrameBuffer f;
    FrameResult fr = 0;
    ASSERT_TRUE(s.pty().read_frame(f, 3s, &fr)) << "a pause cut the frame";
    EXPECT_EQ(f[FRAME_CMD], CMD_VERSION);

    s.proc().send_stdin("q");
    const RunResult r = s.proc().wait(10s);
    EXPECT_NE(r.out.find("\r\nCRC errors: 1 Timeout errors: 0 Framing errors: 0\r\n"), std::string::npos) << r.out;
}

// A request broken on the line and its repetition behind it in the same
// burst: the broken one fails its CRC or length, its bytes are searched again
// from the next start byte, and the repetition is answered, once. Nothing is
// drained after a bad frame, so the repetition is not lost with it.
TEST(ServeLoop, BrokenRequestFollowedAtOnceByItsRepetitionIsAnswered)
{
    const Bytes request = make_frame(CLASS_READ, CMD_MEM_READ, {0x08, 0, 0x10, 0, 0x20, 0, 0, 0x40}, 3);
    struct Case {
        const char* name;
        Bytes broken;
        size_t tail;  // bytes of other traffic behind the repetition
        const char* counts;
    };
    // One data byte lost: it takes the repetition's start byte as its CRC's last.
    Bytes lost_byte(request.begin(), request.begin() + FRAME_DATA + 2);
    lost_byte.insert(lost_byte.end(), request.begin() + FRAME_DATA + 3, request.end());
    Bytes flipped = request;
    flipped[FRAME_DATA + 1] ^= 0x04;
    Bytes longer = request;
    longer[FRAME_LEN_LO] = 40;  // takes in the whole repetition and more
    Bytes too_long = request;
    too_long[FRAME_LEN_HI] = 0x02;  // 520: ends at its length field
    const Case cases[] = {
        {"a lost byte", lost_byte, 0, "CRC errors: 1 Timeout errors: 0 Framing errors: 0"},
        {"a flipped bit", flipped, 0, "CRC errors: 1 Timeout errors: 0 Framing errors: 0"},
        {"a length made longer", longer, 40, "CRC errors: 1 Timeout errors: 0 Framing errors: 0"},
        {"a length above a frame's", too_long, 0, "CRC errors: 0 Timeout errors: 0 Framing errors: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServeSession s;
        Bytes burst = c.broken;
        burst.insert(burst.end(), request.begin(), request.end());
        burst.insert(burst.end(), c.tail, 0x00);
        Reply r{};
        ASSERT_TRUE(s.ask(burst, r)) << "the repetition was not answered";
        EXPECT_EQ(r.cls, CLASS_READ);
        EXPECT_EQ(r.cmd, CMD_MEM_READ);
        EXPECT_TRUE(s.pty().read_for(300ms, 600ms).empty()) << "answered twice";
        // the request once more, as after a lost reply: answered again
        EXPECT_EQ(s.ask(request).cmd, CMD_MEM_READ);
        s.proc().send_stdin("q");
        const RunResult end = s.proc().wait(10s);
        EXPECT_EQ(end.status, 0);
        EXPECT_NE(end.out.find(std::string("\r\n") + c.counts + "\r\n"), std::string::npos) << end.out;
    }
}

TEST(ServeLoop, EndOfStandardInputIsNoKeyAndTerminationRestoresThePort)
{
    PtyPair pty;
    termios before{};
    {
        const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        tcgetattr(fd, &before);
        ::close(fd);
    }
    TempDir dir;
    Process p({QUILLAN_BIN, "-s", "-p", pty.slave_path()}, dir.path());
    p.close_stdin();
    ASSERT_TRUE(p.wait_for_output("Waiting for incoming connection", 10s));
    std::this_thread::sleep_for(300ms);
    pty.write(version_request());
    FrameBuffer f;
    ASSERT_TRUE(pty.read_frame(f, 3s)) << "not serving after the end of its input";
    EXPECT_EQ(f[FRAME_CMD], CMD_VERSION);

    p.signal(SIGTERM);
    const RunResult r = p.wait(10s);
    EXPECT_EQ(r.status, 143);
    termios after{};
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    tcgetattr(fd, &after);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Processor time (user and system) the process has used so far, from /proc.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// quillan -s with a terminal as standard input and controlling terminal.
class TerminalServe {
public:
    // ignore_hangup: started with SIGHUP ignored, as under nohup.
    explicit TerminalServe(bool ignore_hangup = false)
    {
        termios t{};
        const int fd = ::open(term_.slave_path().c_str(), O_RDWR | O_NOCTTY);
        tcgetattr(fd, &t);
        t.c_lflag |= ICANON | ECHO | ISIG;
        tcsetattr(fd, TCSANOW, &t);
        ::close(fd);
        cooked_ = t;
        pid_ = fork();
        if (pid_ == 0) {
            if (ignore_hangup) signal(SIGHUP, SIG_IGN);
            setsid();
            const int tty = ::open(term_.slave_path().c_str(), O_RDWR);  // becomes the controlling terminal
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(tty, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir(dir_.path().c_str()) != 0) _exit(126);
            execl(QUILLAN_BIN, QUILLAN_BIN, "-s", "-p", line_.slave_path().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TerminalServe()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    termios terminal() const
    {
        termios t{};
        const int fd = ::open(term_.slave_path().c_str(), O_RDWR | O_NOCTTY);
        tcgetattr(fd, &t);
        ::close(fd);
        return t;
    }
    // Waits until the serve loop answers on the line.
    bool serving()
    {
        for (int i = 0; i < 20; ++i) {
            line_.write(version_request());
            FrameBuffer f;
            if (line_.read_frame(f, 500ms)) return true;
        }
        return false;
    }
    int wait_exit()
    {
        int st = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    PtyPair& term() { return term_; }
    pid_t pid() const { return pid_; }
    const termios& cooked() const { return cooked_; }

private:
    PtyPair term_, line_;
    TempDir dir_;
    termios cooked_{};
    pid_t pid_ = -1;
};

TEST(ServeLoop, TerminalKeysWithoutEchoAndTerminalRestoredOnEveryEnd)
{
    struct Case {
        const char* name;
        const char* keys;  // typed on the terminal
        int signal;        // or sent to the process
        int status;
    };
    const Case cases[] = {{"q", "Qq", 0, 0},           {"Ctrl-C", "\x03", 0, 130},       {"Ctrl-\\", "\x1c", 0, 131},
                          {"SIGTERM", "", SIGTERM, 143}, {"SIGHUP", "", SIGHUP, 129}, {"SIGQUIT", "", SIGQUIT, 131}};
    for (const auto& c : cases) {
        TerminalServe t;
        ASSERT_TRUE(t.serving()) << c.name;
        const termios during = t.terminal();
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << c.name;
        EXPECT_NE(during.c_lflag & ISIG, 0u) << c.name;
        if (*c.keys) t.term().write(Bytes(c.keys, c.keys + std::strlen(c.keys)));
        if (c.signal) kill(t.pid(), c.signal);
        EXPECT_EQ(t.wait_exit(), c.status) << c.name;
        const termios after = t.terminal();
        EXPECT_EQ(after.c_lflag, t.cooked().c_lflag) << c.name;
        EXPECT_TRUE(t.term().read_for(100ms, 300ms).empty()) << c.name << ": keys echoed";
    }
}

// Input that can give no key, ever: standard input open for writing only
// (as nohup leaves it), and a terminal that hung up under a run that ignores
// SIGHUP. The idle station sleeps instead of finding it ready for ever, and
// serves on until a signal ends it.
TEST(ServeLoop, InputThatCannotBeReadCostsNoProcessorTime)
{
    const auto idle_cpu = [](pid_t pid) {
        std::this_thread::sleep_for(200ms);
        const double start = cpu_seconds(pid);
        std::this_thread::sleep_for(2s);
        return cpu_seconds(pid) - start;
    };
    {
        SCOPED_TRACE("standard input write-only");
        PtyPair pty;
        TempDir dir;
        Process p({"/bin/sh", "-c", "exec \"$0\" -s -p \"$1\" 0>/dev/null", QUILLAN_BIN, pty.slave_path()},
                  dir.path());
        ASSERT_TRUE(p.wait_for_output("Waiting for incoming connection", 10s));
        const double used = idle_cpu(p.pid());
        EXPECT_LT(used, 0.1) << "an idle station used " << used << " s of processor time in 2 s";
        pty.write(version_request());
        FrameBuffer f;
        EXPECT_TRUE(pty.read_frame(f, 3s)) << "not serving";
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10s).status, 143);
    }
    {
        SCOPED_TRACE("terminal hung up, SIGHUP ignored");
        TerminalServe t(true);
        ASSERT_TRUE(t.serving());
        t.term().close_master();
        const double used = idle_cpu(t.pid());
        EXPECT_LT(used, 0.1) << "an idle station used " << used << " s of processor time in 2 s";
        EXPECT_TRUE(t.serving());
        kill(t.pid(), SIGTERM);
        EXPECT_EQ(t.wait_exit(), 143);
    }
}

}  // namespace
