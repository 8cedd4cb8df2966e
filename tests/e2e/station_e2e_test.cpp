// Whole runs of two quillan processes joined by a null modem: a serving
// station (-s) and a master that puts, gets, lists and removes its files or
// hands the bus over (-c).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "tests/fixtures/null_modem.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

Bytes random_bytes(size_t n)
{
    std::mt19937 gen(static_cast<uint32_t>(n));
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

// Station B serves its own directory; station A is the master.
class TwoStations : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<Process>(std::vector<std::string>{QUILLAN_BIN, "-s", "-p", line_.b_path()},
                                            serve_dir_.path());
        ASSERT_TRUE(server_->wait_for_output("Waiting for incoming connection", 10s));
    }
    void TearDown() override
    {
        if (!server_) return;
        server_->send_stdin("q");
        EXPECT_EQ(server_->wait(10s).status, 0);
    }
    RunResult master(std::vector<std::string> args, const TempDir& dir)
    {
        args.insert(args.begin(), QUILLAN_BIN);
        args.insert(args.end(), {"-p", line_.a_path()});
        return run_program(args, dir.path());
    }
    std::string served(const std::string& name) const { return serve_dir_.file(name); }

    NullModem line_;
    TempDir serve_dir_, put_dir_, get_dir_;
    std::unique_ptr<Process> server_;
};

TEST_F(TwoStations, PutThenGetGivesTheSameBytes)
{
    for (size_t size : {size_t{200 * 1024 + 77}, size_t{0}}) {
        const Bytes content = random_bytes(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        write_file(put_dir_.file(name), content);

        const RunResult put = master({"-W", name}, put_dir_);
        EXPECT_EQ(put.status, 0) << put.out;
        EXPECT_TRUE(has(put.out, "File created on remote system OK\r\n"));
        EXPECT_TRUE(has(put.out, "\r\nRemote file closing..."));
        EXPECT_EQ(has(put.out, "Bytes sent: "), size > 0);
        ASSERT_TRUE(fs::exists(served(name)));
        EXPECT_TRUE(read_file(served(name)) == content) << size;

        const RunResult get = master({"-R", name}, get_dir_);
        EXPECT_EQ(get.status, 0) << get.out;
        EXPECT_TRUE(has(get.out, "\nFile exists on remote system with " + std::to_string(size) + " bytes length\n"));
        EXPECT_TRUE(has(get.out, "Number of blocks to read: " + std::to_string((size + 501) / 502) + "\n\r"));
        ASSERT_TRUE(fs::exists(get_dir_.file(name)));
        EXPECT_TRUE(read_file(get_dir_.file(name)) == content) << size;
    }
}

TEST_F(TwoStations, ListRemoveAndRefusedRuns)
{
    write_file(served("x.bin"), {1, 2, 3});
    write_file(served("y.bin"), {4});

    RunResult r = master({"-D", "some/path"}, put_dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Directory of remote system:\r\nPath: some/path\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "x.bin\n"));
    EXPECT_TRUE(has(r.out, "y.bin\n"));
    EXPECT_TRUE(has(r.out, "\n \r\ndone\r\n"));

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* printed;
    };
    const std::string long255(255, 'n'), long256(256, 'n');
    const Case cases[] = {
        {{"-M", "x.bin"}, 0, "File removed on remote system\n"},
        {{"-M", "x.bin"}, 3, "\nRemove file on remote system error !!!\n"},
        {{"-M", "../y.bin"}, 3, "\nRemove file on remote system error !!!\n"},
        {{"-D", "p", "-M", "y.bin"}, 0, "File removed on remote system\n"},
        {{"-R", "missing.bin"}, 3, "\nFile does not exist on remote system, ERROR\n"},
        {{"-W", long255}, 3, "\nFile name too long for remote system, ERROR\n"},
        {{"-R", long256}, 3, "\nFile name too long for remote system, ERROR\n"},
        {{"-M", long256}, 3, "\nFile name too long for remote system, ERROR\n"},
    };
    for (const auto& c : cases) {
        r = master(c.args, get_dir_);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_TRUE(has(r.out, c.printed)) << r.out;
        EXPECT_FALSE(has(r.out, "Directory of remote system")) << c.args[1];
    }
    EXPECT_FALSE(fs::exists(served("x.bin")));
    EXPECT_FALSE(fs::exists(served("y.bin")));
    EXPECT_TRUE(fs::is_empty(get_dir_.path())) << "a refused get created a local file";
}

TEST_F(TwoStations, LostReplyDuringGetIsAnsweredAgainOnTheRepetition)
{
    const Bytes content = random_bytes(3000);
    write_file(served("g.bin"), content);
    // replies from B: 1 version, 2 open, 3.. the blocks; the second block's reply is lost
    line_.drop_frame(NullModem::B_TO_A, 4);
    const RunResult r = master({"-R", "g.bin"}, get_dir_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Response Timeout")) << r.out;
    EXPECT_TRUE(read_file(get_dir_.file("g.bin")) == content);
}

// Two plain runs send the same version request, sequence number included;
// the second is carried out and shown all the same, and so is what follows it.
TEST_F(TwoStations, EachRunIsShownAndCarriedOutAnew)
{
    for (int run = 0; run < 2; ++run) {
        const RunResult r = master({}, put_dir_);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_TRUE(server_->wait_for_output("\n Remote SW: QX_TOOL17\n\n Remote SW: QX_TOOL17\n", 5s));
    for (int run = 0; run < 2; ++run) {
        write_file(served("x.bin"), {static_cast<uint8_t>(run)});
        const RunResult r = master({"-M", "x.bin"}, put_dir_);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(fs::exists(served("x.bin"))) << "run " << run;
    }
}

// The local file takes the data only into its buffer: the write fails at the
// close (a full disk, here /dev/full behind a link).
TEST_F(TwoStations, GetIntoAFileThatFailsAtTheCloseFails)
{
    write_file(served("g.bin"), random_bytes(1000));
    fs::create_symlink("/dev/full", get_dir_.file("g.bin"));
    const RunResult r = master({"-R", "g.bin"}, get_dir_);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(has(r.out, "bytes read: 001004 \r\nerror writing local binary file !\n")) << r.out;
}

// A serving station whose files can hold no more than 1000 bytes, as on a
// full disk (the size limit's signal ignored, so the write fails instead).
struct FullDiskCase {
    const char* name;
    size_t size;
    const char* master_says;
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDiskStation : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskStation, PutFailsWithThree)
{
    const FullDiskCase& c = GetParam();
    NullModem line;
    TempDir serve_dir, put_dir;
    Process server({"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=1000 \"$0\" -s -p \"$1\"", QUILLAN_BIN,
                    line.b_path()},
                   serve_dir.path());
    ASSERT_TRUE(server.wait_for_output("Waiting for incoming connection", 10s));
    write_file(put_dir.file("p.bin"), random_bytes(c.size));
    const RunResult r = run_program({QUILLAN_BIN, "-p", line.a_path(), "-W", "p.bin"}, put_dir.path());
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(has(r.out, c.master_says)) << r.out;
    EXPECT_FALSE(has(r.out, "Remote file closing")) << r.out;
    // It stops at the first refusal: no repetition, so no time-out.
    EXPECT_FALSE(has(r.out, "Response Timeout")) << r.out;
    EXPECT_FALSE(has(r.out, "Err: ")) << r.out;
    EXPECT_TRUE(server.wait_for_output("\nerror writing local binary file !\n", 5s));
    server.send_stdin("q");
    EXPECT_EQ(server.wait(10s).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Station, FullDiskStation,
    ::testing::Values(
        // 502 + 502 + 196 bytes wait in the buffer until the end marker closes the file
        FullDiskCase{"FailsAtTheClose", 1200, "\r\nClose file on remote system error !!!\n"},
        // the ninth chunk fills the buffer, which cannot be written out
        FullDiskCase{"FailsWithAChunk", 10000, "\nWrite file data to remote system error !!!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The progress of -R is counted in single precision: above 32 MiB it rounds.
// A scripted station announces 66900 chunks (the count passes 2^25 at the
// 66842nd) and answers each with none. Every chunk is one exchange over the
// pty: on a loaded machine this takes a minute or more.
TEST(GetProgress, IsTheSinglePrecisionCount)
{
    constexpr uint32_t CHUNKS = 66900;
    PtyPair line;
    std::atomic<bool> stop{false};
    std::thread station([&] {
        FrameBuffer f;
        FrameResult fr = 0;
        while (!stop) {
            if (!line.read_frame(f, 50ms, &fr) || fr != FRAME_COMPLETE) continue;
            if (f[FRAME_CMD] == CMD_VERSION) {
                line.write(make_frame(CLASS_READ, CMD_VERSION, Bytes(TOOL_ID, TOOL_ID + sizeof TOOL_ID)));
            } else if (f[FRAME_CMD] == CMD_FILE_OPEN) {
                Bytes d{1, 0, 0, 0, 0};
                put_be32(d.data() + 1, CHUNKS * 502);
                line.write(make_frame(CLASS_EXEC, CMD_FILE_OPEN, d));
            } else if (f[FRAME_CMD] == CMD_FILE_READ) {
                line.write(make_frame(CLASS_EXEC, CMD_FILE_READ, {}));
            }
        }
    });
    TempDir dir;
    const RunResult r = run_program({QUILLAN_BIN, "-p", line.slave_path(), "-R", "big.bin"}, dir.path(), 280s);
    stop = true;
    station.join();

    float count = 0;
    for (uint32_t i = 0; i < CHUNKS; ++i) count += 502;
    ASSERT_NE(static_cast<double>(count), 502.0 * CHUNKS) << "the case does not reach the rounding";
    char last[64];
    std::snprintf(last, sizeof last, "bytes read: %06.f \r\nreceived 0 of", static_cast<double>(count));
    EXPECT_TRUE(has(r.out, last)) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    EXPECT_EQ(r.status, 3);
}

TEST_F(TwoStations, RoleChangeHandsTheBusOverAndServes)
{
    TempDir dir;
    Process a({QUILLAN_BIN, "-c", "-p", line_.a_path()}, dir.path());
    ASSERT_TRUE(a.wait_for_output("Waiting for incoming connection, for quit press 'q' key !\n\r", 20s));
    a.send_stdin("q");
    const RunResult r = a.wait(10s);
    EXPECT_EQ(r.status, 2);  // the state of the version query: the application
    EXPECT_TRUE(has(r.out, "Bus Role changed to Zudazovo\n"));
}

// A station that answers version requests and nothing else.
TEST(RoleChange, WithNoStationTakingTheBusServesAllTheSame)
{
    PtyPair line;
    std::atomic<int> role_requests{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> answered_as_master{false};
    std::thread peer([&] {
        FrameBuffer f;
        FrameResult fr = 0;
        while (!stop) {
            if (!line.read_frame(f, 100ms, &fr) || fr != FRAME_COMPLETE) continue;
            if (f[FRAME_CLASS] == CLASS_READ && f[FRAME_CMD] == CMD_VERSION) {
                if (f[FRAME_STATION_A] == 0) answered_as_master = true;  // a reply from the serving quillan
                else line.write(make_frame(CLASS_READ, CMD_VERSION, Bytes(TOOL_ID, TOOL_ID + sizeof TOOL_ID), 1, 0, 1));
            } else if (f[FRAME_CMD] == CMD_BUS_ROLE) {
                ++role_requests;
            }
        }
    });
    TempDir dir;
    Process a({QUILLAN_BIN, "-c", "-p", line.slave_path()}, dir.path());
    const bool serving = a.wait_for_output("Waiting for incoming connection", 20s);
    if (serving) line.write(make_frame(CLASS_READ, CMD_VERSION, {'t', 0}, 1, 1, 0));
    for (int i = 0; i < 100 && !answered_as_master; ++i) std::this_thread::sleep_for(20ms);
    a.send_stdin("q");
    const RunResult r = a.wait(10s);
    stop = true;
    peer.join();
    EXPECT_TRUE(serving);
    EXPECT_TRUE(answered_as_master);
    EXPECT_EQ(role_requests, 3);
    EXPECT_TRUE(has(r.out, "No Zudazovo found on Bus\n")) << r.out;
    EXPECT_EQ(r.status, 2);  // the state of the version query: the application
}

}  // namespace
