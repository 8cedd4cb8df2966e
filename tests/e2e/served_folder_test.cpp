// What a serving quillan (-s) touches: only regular files inside its folder.
// A scripted master on a pty asks for links out of the folder, a FIFO, a
// socket, folders, device names and files too large for the protocol; the
// test checks the replies, the console and that nothing outside changed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "link/frame.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Serves both for file contents and for the data of open and remove requests, so a name sent this
// way carries no terminating zero.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every entry below a folder: "d" for a folder, "l:<target>" for a link,
// the contents for a file.
std::map<std::string, std::string> snapshot(const fs::path& top)
{
    std::map<std::string, std::string> all;
    // The iterator does not descend into links to folders by default, so a link is recorded as one
    // entry and its target's contents are not mixed in.
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string rel = fs::relative(e.path(), top).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as "d" and its target lost.
        if (e.is_symlink())
            all[rel] = "l:" + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            all[rel] = "d";
        else {
            // Everything that is neither link nor folder is read whole. That suits the outside
            // folder, which holds plain files; opening a FIFO for reading would normally wait for
            // a writer.
            const Bytes b = read_file(e.path().string());
            all[rel] = std::string(b.begin(), b.end());
        }
    }
    return all;
}

// Builds a served folder and an outside folder side by side under one root, then runs the server
// in the served one. Members are destroyed in reverse order of declaration, so the server goes
// before its pty, and the root folder goes last.
class ServedFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        served_ = root_.file("served");
        outside_ = root_.file("outside");
        fs::create_directories(outside_ + "/folder");
        write_file(outside_ + "/victim", text("outside, keep me"));
        write_file(outside_ + "/folder/inner", text("keep me too"));
        fs::create_directories(served_ + "/sub");
        fs::create_directories(served_ + "/empty");
        write_file(served_ + "/sub/a.bin", text("inside"));
        fs::create_symlink(outside_ + "/victim", served_ + "/v");
        // A relative target is resolved from the folder holding the link, so this reaches the same
        // victim as "v" by another route.
        fs::create_symlink("../outside/victim", served_ + "/rel");
        fs::create_symlink(outside_ + "/folder", served_ + "/out");
        // The target does not exist. A create that followed this link would make "new" outside,
        // and the snapshot comparison would show it.
        fs::create_symlink(outside_ + "/new", served_ + "/dangling");
        fs::create_symlink("sub/a.bin", served_ + "/inlink");
        fs::create_symlink("sub", served_ + "/subl");  // a folder link that stays inside
        fs::create_symlink(served_ + "/sub", served_ + "/abs");  // the same, absolute
        // Leads to the common root, so "up/outside/victim" names the outside file without any ".."
        // in the request itself.
        fs::create_symlink("..", served_ + "/up");               // a folder link out, through ..
        ASSERT_EQ(mkfifo((served_ + "/fifo").c_str(), 0600), 0);
        sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock_path = served_ + "/sock";
        // Strictly smaller, because copy adds no terminator: the zeroed sun_path must keep at
        // least one zero byte after the path.
        ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
        sock_path.copy(addr.sun_path, sock_path.size());
        // Binding alone creates the socket's entry in the folder; nothing has to listen on it.
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Sparse: no disk space behind them.
        write_file(served_ + "/big3", {});
        // 3 GiB: above the signed 32-bit range but within the unsigned one, so its size still fits
        // the four size bytes of the open reply.
        fs::resize_file(served_ + "/big3", 0xC0000000ull);
        write_file(served_ + "/big4", {});
        // Ten bytes past 4 GiB. Cut to 32 bits the size would read as 10, so a wrongly accepted
        // file would look like a tiny one.
        fs::resize_file(served_ + "/big4", 0x100000000ull + 10);

        // Taken before the server starts, so that anything it changes outside shows as a
        // difference.
        outside_before_ = snapshot(outside_);
        server_ = std::make_unique<Process>(std::vector<std::string>{QUILLAN_BIN, "-s", "-p", pty_.slave_path()},
                                            served_);
        ASSERT_TRUE(server_->wait_for_output("Waiting for incoming connection", 10s));
    }
    void TearDown() override
    {
        // SetUp can stop at a failed assertion before the socket exists, and TearDown still runs
        // then.
        if (sock_ >= 0) close(sock_);
    }

    // One class-3 request; false when no reply came within the limit.
    bool ask(uint8_t cmd, const Bytes& data, uint8_t& reply_cmd, Bytes& reply_data)
    {
        // The mask keeps the sequence number within 0 to 15: after 15 comes 0. The counter's own
        // wrap from 255 to 0 falls on the same boundary.
        pty_.write(make_frame(CLASS_EXEC, cmd, data, seq_++ & 0x0F, 1, 0));
        FrameBuffer f;
        FrameResult r = 0;
        // A frame that arrives incomplete or damaged counts as no reply too.
        if (!pty_.read_frame(f, 3s, &r) || r != FRAME_COMPLETE) return false;
        reply_cmd = f[FRAME_CMD];
        reply_data.assign(f.data(), f.data() + f.length());
        return true;
    }
    // Data of a create request: four fixed bytes, the name, then a zero. For "v" that is 0, 0, 0,
    // 9, 'v', 0.
    static Bytes create_data(const std::string& name)
    {
        Bytes d = {0, 0, 0, 9};
        d.insert(d.end(), name.begin(), name.end());
        d.push_back(0);
        return d;
    }

    // Ends the server with q; its whole output.
    std::string quit()
    {
        // Nothing can be asked after this. The output is complete only once the process has ended,
        // so the console checks come after the last request.
        server_->send_stdin("q");
        const RunResult r = server_->wait(10s);
        EXPECT_EQ(r.status, 0) << "the serve loop did not end on q";
        return r.out;
    }

    TempDir root_;
    std::string served_, outside_;
    std::map<std::string, std::string> outside_before_;
    int sock_ = -1;
    PtyPair pty_;
    std::unique_ptr<Process> server_;
    uint8_t seq_ = 1;
};

constexpr const char* NOT_REGULAR = "is not a regular file !\n\r";
// The test recognises this constant by its address, so table rows must use the constant itself and
// not a literal with the same text.
constexpr const char* REFUSED = "refused !\n\r";
constexpr const char* MISSING = "does not exist !\n\r";

TEST_F(ServedFolder, OnlyRegularFilesInsideAreOpenedCreatedOrRemoved)
{
    struct Case {
        uint8_t cmd;
        std::string name;
        uint8_t reply_cmd;
        Bytes reply;
        // Null where no console line is checked.
        const char* why;  // the console line's ending, after "<name> "
    };
    const Bytes not_opened{0};
    // Order matters: the files created through "subl" and "abs" are removed by later rows. A
    // successful open replies 1 and the size, high byte first: 6 for "inside" gives 1, 0, 0, 0, 6.
    // A link as the last part of a name is turned down even when it stays inside ("inlink"), while
    // a folder link on the way is accepted if it ends inside ("subl/a.bin").
    const Case cases[] = {
        // open for reading
        {CMD_FILE_OPEN, "fifo", CMD_FILE_OPEN, not_opened, NOT_REGULAR},
        {CMD_FILE_OPEN, "sock", CMD_FILE_OPEN, not_opened, NOT_REGULAR},
        {CMD_FILE_OPEN, "empty", CMD_FILE_OPEN, not_opened, NOT_REGULAR},
        {CMD_FILE_OPEN, "v", CMD_FILE_OPEN, not_opened, NOT_REGULAR},
        {CMD_FILE_OPEN, "rel", CMD_FILE_OPEN, not_opened, NOT_REGULAR},
        {CMD_FILE_OPEN, "inlink", CMD_FILE_OPEN, not_opened, NOT_REGULAR},
        {CMD_FILE_OPEN, "dangling", CMD_FILE_OPEN, not_opened, NOT_REGULAR},
        {CMD_FILE_OPEN, "out/inner", CMD_FILE_OPEN, not_opened, REFUSED},
        {CMD_FILE_OPEN, "big4", CMD_FILE_OPEN, not_opened, "is too large to serve (4 GiB or more) !\n\r"},
        {CMD_FILE_OPEN, "big3", CMD_FILE_OPEN, {1, 0xC0, 0, 0, 0}, nullptr},
        {CMD_FILE_OPEN, "subl/a.bin", CMD_FILE_OPEN, {1, 0, 0, 0, 6}, nullptr},
        {CMD_FILE_OPEN, "abs/a.bin", CMD_FILE_OPEN, {1, 0, 0, 0, 6}, nullptr},
        {CMD_FILE_OPEN, "up/outside/victim", CMD_FILE_OPEN, not_opened, REFUSED},
        {CMD_FILE_OPEN, "nul", CMD_FILE_OPEN, not_opened, REFUSED},
        // create
        {CMD_FILE_CREATE, "v", CMD_FILE_CREATE, not_opened, NOT_REGULAR},
        {CMD_FILE_CREATE, "rel", CMD_FILE_CREATE, not_opened, NOT_REGULAR},
        {CMD_FILE_CREATE, "dangling", CMD_FILE_CREATE, not_opened, NOT_REGULAR},
        {CMD_FILE_CREATE, "out/inner", CMD_FILE_CREATE, not_opened, REFUSED},
        {CMD_FILE_CREATE, "out/fresh", CMD_FILE_CREATE, not_opened, REFUSED},
        {CMD_FILE_CREATE, "fifo", CMD_FILE_CREATE, not_opened, NOT_REGULAR},
        {CMD_FILE_CREATE, "empty", CMD_FILE_CREATE, not_opened, NOT_REGULAR},
        {CMD_FILE_CREATE, "sub/nul.txt", CMD_FILE_CREATE, not_opened, REFUSED},
        {CMD_FILE_CREATE, "COM1", CMD_FILE_CREATE, not_opened, REFUSED},
        {CMD_FILE_CREATE, "a.bin:stream", CMD_FILE_CREATE, not_opened, REFUSED},
        {CMD_FILE_CREATE, "subl/new.bin", CMD_FILE_CREATE, {1}, nullptr},
        {CMD_FILE_CREATE, "abs/new2.bin", CMD_FILE_CREATE, {1}, nullptr},
        {CMD_FILE_CREATE, "up/outside/fresh", CMD_FILE_CREATE, not_opened, REFUSED},
        // remove
        {CMD_FILE_REMOVE, "empty", CMD_FAILED, not_opened, nullptr},
        {CMD_FILE_REMOVE, "v", CMD_FAILED, not_opened, nullptr},
        {CMD_FILE_REMOVE, "fifo", CMD_FAILED, not_opened, nullptr},
        {CMD_FILE_REMOVE, "out/inner", CMD_FAILED, not_opened, REFUSED},
        {CMD_FILE_REMOVE, "aux.c", CMD_FAILED, not_opened, REFUSED},
        {CMD_FILE_REMOVE, "subl/new.bin", CMD_FILE_REMOVE, not_opened, nullptr},
        {CMD_FILE_REMOVE, "abs/new2.bin", CMD_FILE_REMOVE, not_opened, nullptr},
        {CMD_FILE_REMOVE, "up/outside/victim", CMD_FAILED, not_opened, REFUSED},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        const Bytes data = c.cmd == CMD_FILE_CREATE ? create_data(c.name) : text(c.name);
        uint8_t cmd = 0;
        Bytes reply;
        // Silence ends the test at once, since a server blocked on one entry, such as the FIFO,
        // would answer none of the later requests either. Wrong replies only fail their own row.
        ASSERT_TRUE(ask(c.cmd, data, cmd, reply)) << c.name << ": no reply, the serving station is stuck";
        EXPECT_EQ(cmd, c.reply_cmd) << c.name;
        EXPECT_EQ(reply, c.reply) << c.name;
        // Refused names and irregular files are reported with different beginnings; the choice
        // compares pointers, not text.
        if (c.why) lines.push_back((c.why == REFUSED ? "remote file name <" : "local file <") + c.name + "> " + c.why);
    }
    const std::string out = quit();
    for (const auto& line : lines) EXPECT_NE(out.find("\n\r" + line), std::string::npos) << line;
    // None of the rows names something absent without another reason to turn it down, so this
    // message would give a wrong cause.
    EXPECT_EQ(out.find(MISSING), std::string::npos) << "a refusal said the file is missing";

    // Compares names, kinds, link targets and contents, so an added "fresh" or "new" fails as
    // surely as an altered victim.
    EXPECT_EQ(snapshot(outside_), outside_before_);
    EXPECT_TRUE(fs::is_directory(served_ + "/empty"));
    EXPECT_TRUE(fs::is_symlink(served_ + "/v"));
    EXPECT_TRUE(fs::is_fifo(served_ + "/fifo"));
    EXPECT_FALSE(fs::exists(served_ + "/sub/nul.txt"));
    EXPECT_FALSE(fs::exists(served_ + "/COM1"));
    EXPECT_FALSE(fs::exists(served_ + "/a.bin:stream"));
    // "subl/new.bin" lands here, so this shows that the remove through the link deleted the real
    // file.
    EXPECT_FALSE(fs::exists(served_ + "/sub/new.bin"));
}

}  // namespace
