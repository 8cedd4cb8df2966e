// Every reply proven fresh, end to end: a board or a station slow on the
// repetition of a request too, a version query after a repeated request that
// gets no answer, a line that never goes quiet, a new library session after a
// station remembered its last reply, and replies handed over in packets
// every 250 ms at 4800 baud. Each case ends with exact data, or with 3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillan/board.h"
#include "quillan/files.h"
#include "tests/e2e/board_session.h"
#include "tests/fixtures/pty.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t APP_OFFSET = 0x08010200 - FLASH_BASE_ADDR;
const char* const NO_FENCE = "No answer to the version query that rules out late replies";
const char* const NEVER_QUIET = "The line never went quiet";

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

struct BoardCase {
    const char* name;
    std::vector<std::string> board;
    std::vector<std::string> run;
    int status;  // 0: the read-out's exact bytes; 1: the update's exact flash; 3: NO_FENCE printed
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class FreshFromBoard : public ::testing::TestWithParam<BoardCase> {};

TEST_P(FreshFromBoard, ExactDataOrThree)
{
    const BoardCase& c = GetParam();
    TempDir dir;
    const std::vector<uint8_t> before = random_bytes(FLASH_BYTES, 77);
    const std::vector<uint8_t> image = image_bytes(4 * 128, 9);
    write_file(dir.file("image.bin"), image);
    BoardSession board(dir, c.board, before);
    const RunResult r = board.run(c.run);
    ASSERT_EQ(r.status, c.status) << r.out;
    if (c.status == 3) {
        EXPECT_NE(r.out.find(NO_FENCE), std::string::npos) << r.out;
    } else if (c.status == 0) {
        const size_t n = read_file(dir.file("out.bin")).size();
        ASSERT_GT(n, 0u);
        EXPECT_EQ(read_file(dir.file("out.bin")),
                  std::vector<uint8_t>(before.begin() + APP_OFFSET, before.begin() + static_cast<long>(APP_OFFSET + n)));
    } else {
        EXPECT_EQ(board.flash(), flash_after_update(before, image));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Board, FreshFromBoard,
    ::testing::Values(
        BoardCase{"SlowTwiceReadout", {"--baud", "115200", "--busy", "read:3=1300", "--busy", "read:4=1300"},
                  {"-w", "out.bin", "-l", "1024"}, 0},
        BoardCase{"SlowTwiceUpdate",
                  {"--baud", "115200", "--busy", "write:2=1300", "--busy", "write:3=1300", "--lost", "write:4"},
                  {"-r", "image.bin"}, 1},
        // the board carries on, but the version query after the repeated read gets no answer
        BoardCase{"FenceUnanswered", {"--baud", "115200", "--busy", "read:2=1300", "--drop", "version:2", "--drop", "version:3",
                   "--drop", "version:4", "--drop", "version:5"},
                  {"-w", "out.bin", "-l", "512"}, 3},
        // an adapter at 4800 baud that hands bytes over every 250 ms
        BoardCase{"Packets250msAt4800", {"--baud", "4800", "--packet-ms", "250"}, {"-b", "4800", "-w", "out.bin", "-l", "512"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A serving station played by the test on the other end of a pty: it keeps
// its files in memory and, as a serving quillan does, answers a request that
// repeats the last one byte for byte with the reply it sent for it.
class ScriptedStation {
public:
    // Files are set and looked at by the test while no request is on its way.
    std::map<std::string, std::vector<uint8_t>> files;
    std::mutex mutex;
    std::map<std::pair<int, int>, int> delay_ms;  // (command, n-th request of it) -> busy first
    std::pair<int, int> stall_after{-1, -1};       // after this reply, drop every request for stall
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds flood{0};            // after the first version reply: a byte every 10 ms, nothing else
    std::vector<int> commands;                     // of every request taken

    void serve(PtyPair& p, std::chrono::milliseconds idle)
    {
        FrameBuffer f;
        while (p.read_frame(f, idle)) {
            if (std::chrono::steady_clock::now() < stall_end_) continue;
            commands.push_back(f[FRAME_CMD]);
            const int n = ++count_[f[FRAME_CMD]];
            const std::vector<uint8_t> request(f.bytes.begin(), f.bytes.begin() + FRAME_DATA + f.length());
            const bool version = f[FRAME_CLASS] == CLASS_READ && f[FRAME_CMD] == CMD_VERSION;
            if (version || request != last_request_) {
                const std::lock_guard<std::mutex> lock(mutex);
                last_reply_ = answer(f);
            }
            last_request_ = request;
            if (auto d = delay_ms.find({f[FRAME_CMD], n}); d != delay_ms.end())
                std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
            p.write(last_reply_);
            if (stall_after == std::pair<int, int>{f[FRAME_CMD], n}) stall_end_ = std::chrono::steady_clock::now() + stall;
            if (version && flood.count() > 0) {
                for (auto end = std::chrono::steady_clock::now() + flood; std::chrono::steady_clock::now() < end;) {
                    p.write({'.'});
                    std::this_thread::sleep_for(10ms);
                }
                flood = {};
            }
        }
    }

private:
    std::vector<uint8_t> answer(const FrameBuffer& f)
    {
        const uint8_t* d = f.data();
        const std::string text(reinterpret_cast<const char*>(d), f.length());
        std::vector<uint8_t> data = {0};
        uint8_t cmd = f[FRAME_CMD];
        switch (f[FRAME_CMD]) {
        case CMD_VERSION: data.assign(TOOL_ID, TOOL_ID + sizeof TOOL_ID); break;
        case CMD_FILE_OPEN:
            if (files.count(text)) {
                reading_ = text;
                at_ = 0;
                const auto size = static_cast<uint32_t>(files[text].size());
                data = {1, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                        static_cast<uint8_t>(size)};
            }
            break;
        case CMD_FILE_READ: {
            const auto& file = files[reading_];
            const size_t n = std::min<size_t>(FILE_CHUNK_SIZE, file.size() - at_);
            data.assign(file.begin() + static_cast<long>(at_), file.begin() + static_cast<long>(at_ + n));
            at_ += n;
            break;
        }
        case CMD_FILE_CREATE:
            writing_ = std::string(reinterpret_cast<const char*>(d + 4));
            files[writing_].clear();
            data = {1};
            break;
        case CMD_FILE_WRITE:
            files[writing_].insert(files[writing_].end(), d, d + f.length());
            data.clear();
            break;
        case CMD_DIR:
            data.clear();
            for (const auto& [name, bytes] : files) {
                data.insert(data.end(), name.begin(), name.end());
                data.push_back('\n');
            }
            data.push_back(0);
            break;
        case CMD_FILE_REMOVE:
            if (files.erase(text) == 0) cmd = CMD_FAILED;
            break;
        default: break;
        }
        return make_frame(f[FRAME_CLASS], cmd, data, ++seq_, 0, 1);
    }

    std::map<int, int> count_;
    std::vector<uint8_t> last_request_, last_reply_;
    std::string reading_, writing_;
    size_t at_ = 0;
    uint8_t seq_ = 0;
    std::chrono::steady_clock::time_point stall_end_{};
};

struct StationCase {
    const char* name;
    std::vector<std::string> run;
    std::map<std::pair<int, int>, int> delay_ms;
    std::pair<int, int> stall_after;
    std::chrono::milliseconds stall, flood;
    int status;             // 0: the file moved exactly; 3: `says` printed
    const char* says;
    std::chrono::seconds within;
};

void PrintTo(const StationCase& c, std::ostream* os) { *os << c.name; }

class FreshFromStation : public ::testing::TestWithParam<StationCase> {};

TEST_P(FreshFromStation, ExactDataOrThree)
{
    const StationCase& c = GetParam();
    TempDir dir;
    PtyPair pty;
    const std::vector<uint8_t> content = random_bytes(4 * FILE_CHUNK_SIZE + 100, 5);
    ScriptedStation station;
    station.delay_ms = c.delay_ms;
    station.stall_after = c.stall_after;
    station.stall = c.stall;
    station.flood = c.flood;
    const bool put = c.run[0] == "-W";
    if (put)
        write_file(dir.file("f.bin"), content);
    else
        station.files["f.bin"] = content;
    std::thread peer([&] { station.serve(pty, 3s); });
    std::vector<std::string> argv = {QUILLAN_BIN, "-p", pty.slave_path()};
    argv.insert(argv.end(), c.run.begin(), c.run.end());
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_program(argv, dir.path(), 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    peer.join();
    ASSERT_EQ(r.status, c.status) << r.out;
    EXPECT_LT(took, c.within);
    if (c.status == 3) {
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        return;
    }
    EXPECT_EQ(put ? station.files["f.bin"] : read_file(dir.file("f.bin")), content);
}

INSTANTIATE_TEST_SUITE_P(
    Station, FreshFromStation,
    ::testing::Values(
        // the second chunk and its repetition both answered past the time-out
        StationCase{"SlowTwiceGet", {"-R", "f.bin"}, {{{CMD_FILE_READ, 2}, 1200}, {{CMD_FILE_READ, 3}, 1200}}, {-1, -1}, 0s, 0s, 0, "", 30s},
        StationCase{"SlowTwicePut", {"-W", "f.bin"}, {{{CMD_FILE_WRITE, 2}, 5200}, {{CMD_FILE_WRITE, 3}, 5200}}, {-1, -1}, 0s, 0s, 0, "", 40s},
        // one chunk 1.2 s late, then 7 s of nothing: the fence's four tries of 1.5 s go unanswered
        StationCase{"FenceUnanswered", {"-R", "f.bin"}, {{{CMD_FILE_READ, 2}, 1200}}, {CMD_FILE_READ, 2}, 7000ms, 0s, 3, NO_FENCE, 30s},
        // a byte every 10 ms and no reply: four attempts of 500 ms, each over within a frame's time
        StationCase{"NeverQuiet", {"-D", "."}, {}, {-1, -1}, 0s, 4000ms, 3, NEVER_QUIET, 20s}),
    [](const auto& info) { return std::string(info.param.name); });

// A station remembers its last reply and sends it again for a request that
// repeats the last one byte for byte. Every session numbers its frames from
// 1, so a new session's first request could be the last session's last one:
// a version query goes ahead of it, and the station does the work again.
TEST(FreshSession, IsNeverAnsweredFromTheStationsMemory)
{
    PtyPair pty;
    ScriptedStation station;
    std::thread peer([&] { station.serve(pty, 3s); });
    const std::vector<uint8_t> a = {'a'}, b = {'b', 'b'};
    auto set = [&station](const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::lock_guard<std::mutex> lock(station.mutex);
        station.files[name] = bytes;
    };
    TempDir dir;
    std::optional<quillan::Session> s;
    // Each step runs in a session of its own, after the one before has closed.
    auto step = [&](auto&& call) {
        s.reset();
        s = open_master_session(pty);
        return s && call(*s);
    };
    set("x", a);
    ASSERT_TRUE(step([&](quillan::Session& t) { return quillan::get_file_into(t, "x", dir.file("x")).ok(); }));
    set("x", b);
    ASSERT_TRUE(step([&](quillan::Session& t) { return quillan::get_file_into(t, "x", dir.file("x")).ok(); }));
    EXPECT_EQ(read_file(dir.file("x")), b) << "get";

    ASSERT_TRUE(step([](quillan::Session& t) { return quillan::remove_file(t, "x").ok(); }));
    set("x", a);
    ASSERT_TRUE(step([](quillan::Session& t) { return quillan::remove_file(t, "x").ok(); }));
    {
        const std::lock_guard<std::mutex> lock(station.mutex);
        EXPECT_EQ(station.files.count("x"), 0u) << "remove";
    }

    ASSERT_TRUE(step([](quillan::Session& t) { return quillan::list_dir(t, ".").ok(); }));
    set("y", a);
    std::vector<std::string> listed;
    ASSERT_TRUE(step([&listed](quillan::Session& t) {
        auto l = quillan::list_dir(t, ".");
        if (l) listed = *l;
        return l.ok();
    }));
    EXPECT_EQ(listed, std::vector<std::string>{"y\n"}) << "list";
    s.reset();
    peer.join();
}

// A request whose every attempt went unanswered, and whose attempts the peer
// all answers late, is followed in the same session by a request of its kind:
// that one gets its own reply, never the earlier one's.
TEST(AfterAFailedRequest, TheNextBoardReadGetsItsOwnBlock)
{
    TempDir dir;
    const std::vector<uint8_t> flash = random_bytes(FLASH_BYTES, 41);
    BoardSession board(dir, {"--state", "boot", "--busy", "read:1=4500"}, flash);
    auto port = quillan::Port::open(board.port());
    ASSERT_TRUE(port && port->configure(115200));
    quillan::Session s(std::move(port).value());
    const auto first = quillan::read_block(s, 0x08010200);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, quillan::Errc::no_reply);
    const auto second = quillan::read_block(s, 0x08020000);
    ASSERT_TRUE(second) << second.error().message;
    const std::vector<uint8_t> expected(flash.begin() + 0x20000, flash.begin() + 0x20000 + 128);
    EXPECT_EQ(std::vector<uint8_t>(second->begin(), second->end()), expected);
}

struct AfterCase {
    const char* name;
    // (command, n-th request of it) -> busy this long first: answered after every attempt gave up
    std::map<std::pair<int, int>, int> late_ms;
    // The failing call, then the one after it, which must come out as `expect` says.
    std::function<bool(quillan::Session&, const TempDir&)> first, second;
};

void PrintTo(const AfterCase& c, std::ostream* os) { *os << c.name; }

class AfterAFailedFileRequest : public ::testing::TestWithParam<AfterCase> {};

TEST_P(AfterAFailedFileRequest, TheNextOfItsKindGetsItsOwnReply)
{
    const AfterCase& c = GetParam();
    PtyPair pty;
    ScriptedStation station;
    station.files["x"] = random_bytes(100, 1);
    station.files["y"] = random_bytes(300, 2);
    station.delay_ms = c.late_ms;
    std::thread peer([&] { station.serve(pty, 3s); });
    TempDir dir;
    {
        auto s = open_master_session(pty);
        ASSERT_TRUE(s);
        EXPECT_FALSE(c.first(*s, dir)) << "the first call must fail";
        {
            const std::lock_guard<std::mutex> lock(station.mutex);
            station.files["z"] = {'z'};
        }
        EXPECT_TRUE(c.second(*s, dir));
    }
    peer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Station, AfterAFailedFileRequest,
    ::testing::Values(
        // four attempts of 500 ms; the listing after it must hold the file added since
        AfterCase{"List", {{{CMD_DIR, 1}, 2300}},
                  [](quillan::Session& s, const TempDir&) { return quillan::list_dir(s, ".").ok(); },
                  [](quillan::Session& s, const TempDir&) {
                      const auto l = quillan::list_dir(s, ".");
                      return l && *l == std::vector<std::string>{"x\ny\nz\n"};
                  }},
        // four attempts of 5 s, and a get waits 1 s before it asks: the late
        // replies come while y's open waits; y is another file, of another size
        AfterCase{"Get", {{{CMD_FILE_OPEN, 1}, 21500}},
                  [](quillan::Session& s, const TempDir& d) { return quillan::get_file_into(s, "x", d.file("x")).ok(); },
                  [](quillan::Session& s, const TempDir& d) {
                      return quillan::get_file_into(s, "y", d.file("y")).ok() &&
                             read_file(d.file("y")) == random_bytes(300, 2);
                  }},
        // the removal of x succeeds late; w never existed, so its removal is refused
        AfterCase{"Remove", {{{CMD_FILE_REMOVE, 1}, 20500}},
                  [](quillan::Session& s, const TempDir&) { return quillan::remove_file(s, "x").ok(); },
                  [](quillan::Session& s, const TempDir&) {
                      const auto r = quillan::remove_file(s, "w");
                      return !r && r.error().code == quillan::Errc::refused;
                  }},
        // the session's first fence is answered at its second attempt, and
        // that attempt's own reply comes only after the open's four attempts
        // (whose replies come after the next request's drain): the next
        // get's fence must not take it for its own, nor y's open x's size
        AfterCase{"GetAfterARepeatedFence",
                  {{{CMD_VERSION, 1}, 1900}, {{CMD_VERSION, 2}, 22500}, {{CMD_FILE_OPEN, 1}, 300}},
                  [](quillan::Session& s, const TempDir& d) { return quillan::get_file_into(s, "x", d.file("x")).ok(); },
                  [](quillan::Session& s, const TempDir& d) {
                      const auto got = quillan::get_file_into(s, "y", d.file("y"));
                      return got && read_file(d.file("y")) == random_bytes(300, 2);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Library calls whose replies a busy board leaves on the line for later
// calls, in one session and across sessions: each read returns its own
// block or fails with a time-out's code, never another block.
struct Step {
    enum Kind : uint8_t { identify, read, reopen } kind;
    uint32_t address = 0;
};

struct LibraryCase {
    const char* name;
    std::vector<std::string> board;
    std::vector<Step> steps;
    size_t reads_right;  // how many of the reads must come back (each with its own block)
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class FreshThroughTheLibrary : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(FreshThroughTheLibrary, EachReadItsOwnBlockOrATimeOut)
{
    const LibraryCase& c = GetParam();
    TempDir dir;
    const std::vector<uint8_t> flash = random_bytes(FLASH_BYTES, 43);
    std::vector<std::string> options = {"--state", "boot"};
    options.insert(options.end(), c.board.begin(), c.board.end());
    BoardSession board(dir, options, flash);
    std::optional<quillan::Session> s;
    const auto open = [&] {
        s.reset();
        auto opened = quillan::open_session(board.port(), 115200);
        if (opened) s.emplace(std::move(opened).value());
        return s.has_value();
    };
    ASSERT_TRUE(open());
    size_t right = 0;
    for (const Step& step : c.steps) {
        switch (step.kind) {
        case Step::reopen: ASSERT_TRUE(open()); break;
        case Step::identify: (void)quillan::identify(*s); break;
        case Step::read: {
            const auto block = quillan::read_block(*s, step.address);
            if (!block) {
                const quillan::Errc code = block.error().code;
                EXPECT_TRUE(code == quillan::Errc::no_reply || code == quillan::Errc::fence_unanswered)
                    << std::hex << step.address << ": " << block.error().message;
                break;
            }
            const size_t at = step.address - FLASH_BASE_ADDR;
            EXPECT_EQ(std::vector<uint8_t>(block->begin(), block->end()),
                      std::vector<uint8_t>(flash.begin() + static_cast<long>(at), flash.begin() + static_cast<long>(at + 128)))
                << "the read of " << std::hex << step.address << " returned another block";
            ++right;
            break;
        }
        }
    }
    EXPECT_EQ(right, c.reads_right);
}

INSTANTIATE_TEST_SUITE_P(
    Board, FreshThroughTheLibrary,
    ::testing::Values(
        // identify is answered at its repetition, whose own reply comes
        // while the fence after it waits; the fence's own comes 5 s late,
        // and the unanswered read's replies after the next request's drain
        LibraryCase{"VersionAnsweredOnItsRepetition",
                    {"--busy", "version:1=1900", "--busy", "version:2=300", "--busy", "version:3=5000", "--busy",
                     "read:1=300"},
                    {{Step::identify}, {Step::read, 0x08020000}, {Step::read, 0x08030000}}, 2},
        // a read answered on its repetition, whose fence needs a repetition
        // too, then reads that queue behind the fence's late reply
        LibraryCase{"FenceRepeated",
                    {"--busy", "read:1=1100", "--busy", "version:1=1900", "--busy", "version:2=5000", "--busy",
                     "read:3=300"},
                    {{Step::read, 0x08010200}, {Step::read, 0x08020000}, {Step::read, 0x08030000}}, 2},
        // every attempt of the first session's read answered after it closed
        LibraryCase{"NewSessionAfterAFailedRead", {"--busy", "read:1=4500"},
                    {{Step::read, 0x08010200}, {Step::reopen}, {Step::read, 0x08020000}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A port whose output is held (a device that stopped reading, a UART held by
// flow control; a pty stopped with TCOOFF shows it): the request's write
// ends within the request's bound with write_stalled, and a wait without
// a bound ends at once on an interrupt.
class HeldOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        session_ = open_master_session(pty_);
        ASSERT_TRUE(session_);
        held_ = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(held_, 0);
        // Stopped: the pty takes no byte from the port until started again.
        ASSERT_EQ(tcflow(held_, TCOOFF), 0);
    }
    void TearDown() override
    {
        if (held_ >= 0) {
            tcflow(held_, TCOON);
            close(held_);
        }
    }
    PtyPair pty_;
    std::optional<quillan::Session> session_;
    int held_ = -1;
};

TEST_F(HeldOutput, TheRequestFailsWithinItsBound)
{
    const auto start = std::chrono::steady_clock::now();
    const auto block = quillan::read_block(*session_, 0x08010200);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().code, quillan::Errc::write_stalled) << block.error().message;
    EXPECT_NE(block.error().message.find("took no more bytes"), std::string::npos) << block.error().message;
    // The session's first request is fenced: the fence's write is the one held (1.5 s).
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s);
}

TEST_F(HeldOutput, AnInterruptEndsAWriteWithoutBound)
{
    session_.reset();
    auto port = quillan::Port::open(pty_.slave_path());
    ASSERT_TRUE(port && port->configure(115200));
    quillan::Session s(std::move(port).value(), {}, quillan::SessionOptions{.no_timeout = true});
    std::optional<quillan::Result<quillan::Block>> got;
    std::chrono::steady_clock::time_point ended;
    std::thread call([&] {
        got.emplace(quillan::read_block(s, 0x08010200));
        ended = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(300ms);
    const auto stopped_at = std::chrono::steady_clock::now();
    s.interrupt();
    call.join();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().code, quillan::Errc::port_lost);
    EXPECT_LT(ended - stopped_at, 2s);  // at once; the bound only keeps a loaded machine from failing it
}

}  // namespace
