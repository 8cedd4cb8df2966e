// The simulated board as a whole: the real quillan-board on a pty, driven by a
// small scripted master that sends frames and checks replies, log and flash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"

#ifndef QUILLAN_BOARD_BIN
#error "these tests need the quillan-board target"
#endif

namespace {

using namespace std::chrono_literals;

// The flash runs from 0x08000000 to 0x080FFFFF; an address less BASE is the index into a flash
// image.
constexpr uint32_t BASE = 0x08000000;
constexpr size_t FLASH_BYTES = 0x100000;

// The most significant byte goes first, as the board expects its addresses: 0x08010200 becomes 08
// 01 02 00.
std::vector<uint8_t> be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
// The first list is taken by value, so joining leaves the caller's own list as it was.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A flash that is neither erased nor zero, so that erasing and programming show.
std::vector<uint8_t> patterned_flash()
{
    std::vector<uint8_t> f(FLASH_BYTES);
    // The mask clears the top bit, so a byte is at most 0x7F and never looks erased (0xFF). Byte 0
    // is 3, byte 1 is 10, and byte 36 is 255 & 0x7F = 0x7F.
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + 3) & 0x7F;
    return f;
}

// A request before framing: wire() adds the header and the check bytes, and the tests compare cls
// and cmd with those of the reply.
struct Request {
    uint8_t cls, cmd;
    std::vector<uint8_t> data;
};
// Fourteen characters and a closing zero, the 15 data bytes that the log shows as len=15.
const std::vector<uint8_t> TOOL_ID = {'Q', 'X', '_', 'T', 'O', 'O', 'L', '1', '7', '0', '4', '1', '8', 'A', 0};
Request version() { return {1, 0x02, TOOL_ID}; }
// One byte 0x80 and a four-byte address make the five data bytes logged as len=5. The board
// answers with 128 bytes from that address on.
Request mem_read(uint32_t addr) { return {1, 0x04, cat({0x80}, be32(addr))}; }
// The data carries no count of its own: a block of 128 bytes gives 4 + 128 = 132 data bytes, and
// the signature write of four bytes gives 8.
Request mem_write(uint32_t addr, const std::vector<uint8_t>& bytes) { return {2, 0x02, cat(be32(addr), bytes)}; }
// The address must be the start of a sector; any other gets no reply and leaves the flash alone,
// as the "bootloader rejects" exchange checks.
Request erase(uint32_t addr) { return {3, 0x09, cat(be32(addr), {0, 0, 0, 0})}; }
Request run_app() { return {3, 0x06, {}}; }
Request run_boot() { return {3, 0x07, {}}; }

// Requests go out with station bytes 1 and 0, so a proper reply carries 0 and 1. Framing adds ten
// bytes: a memory read with five data bytes is 15 bytes on the line.
std::vector<uint8_t> wire(const Request& r, uint8_t seq = 1) { return make_frame(r.cls, r.cmd, r.data, seq, 1, 0); }

// Version replies end in a zero byte, which is part of their length: "BOOT 2.1" has 8 characters
// and is logged as len=9.
std::vector<uint8_t> text_bytes(const std::string& s)
{
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// One board process with its log and flash file in a scratch directory.
class Board {
public:
    explicit Board(const std::vector<std::string>& options, const std::vector<uint8_t>& flash = {})
    {
        // The file has to be there before the process starts, because the board takes its flash
        // content from it at the start. With an empty list no file is written.
        if (!flash.empty()) write_file(flash_path(), flash);
        std::vector<std::string> argv = {QUILLAN_BOARD_BIN, "--flash", flash_path(), "--log", log_path(),
                                         "--reboot-ms", "20"};
        // The caller's options come after the defaults, so a test can replace the reboot time of
        // 20 ms by giving --reboot-ms again.
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<Process>(argv);
        // The first line the board prints is the path of its port, which line() opens later.
        port_ = process_->first_line(10s);
    }

    const std::string& port() const { return port_; }
    Process& process() { return *process_; }
    SerialEnd& line()
    {
        // The port is opened at the first use and then stays open, so that replies not yet read
        // are still there for the next call.
        if (!line_) line_ = std::make_unique<SerialEnd>(port_);
        return *line_;
    }

    // Sends the request and returns the first complete frame that comes back, if any.
    std::optional<FrameBuffer> ask(const Request& r, std::chrono::milliseconds limit = 2s)
    {
        // Input that is already waiting is not thrown away first. A late or unexpected reply to an
        // earlier request would therefore be returned here as the answer, which several tests rely
        // on to show that a request stayed unanswered.
        line().write(wire(r));
        return next_frame(limit);
    }
    // A frame with a wrong CRC is returned too, so a caller that cares must look at last_result().
    // When the time runs out the result is nullopt and last_result() keeps its value from the
    // frame before.
    std::optional<FrameBuffer> next_frame(std::chrono::milliseconds limit = 2s)
    {
        FrameBuffer f;
        FrameResult result = 0;
        if (!line().read_frame(f, limit, &result)) return std::nullopt;
        last_result_ = result;
        return f;
    }
    FrameResult last_result() const { return last_result_; }

    RunResult stop()
    {
        // The test's end of the line is closed first, then the end of input tells the board to
        // finish. The flash file is written back as the board ends, so it may be read only after
        // this wait.
        line_.reset();
        process_->close_stdin();
        return process_->wait(20s);
    }

    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> out;
        std::ifstream in(log_path());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Log lines without their time stamps.
    std::vector<std::string> events() const
    {
        // The text after the first space is kept. In a line without a space, find gives npos, and
        // npos + 1 wraps to 0, so the whole line stays.
        std::vector<std::string> out;
        for (const std::string& l : log_lines()) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }
    bool wait_for_event(const std::string& event, std::chrono::milliseconds limit) const
    {
        // The log is read afresh every 5 ms while the board runs. The whole event must match, so a
        // line written halfway does not count yet, while an event logged before the call does.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& e : events())
                if (e == event) return true;
            usleep(5000);
        }
        return false;
    }
    std::string flash_path() const { return dir_.file("flash.bin"); }
    std::string log_path() const { return dir_.file("board.log"); }
    const TempDir& dir() const { return dir_; }

private:
    // Members are destroyed in reverse order, so the directory has to come first: it then outlasts
    // the process that keeps its log and flash file there.
    TempDir dir_;
    std::unique_ptr<Process> process_;
    std::unique_ptr<SerialEnd> line_;
    std::string port_;
    FrameResult last_result_ = 0;
};

std::vector<uint8_t> reply_data(const FrameBuffer& f) { return {f.data(), f.data() + f.length()}; }

// The raw bytes that arrive up to and including a correct frame with command `cmd`.
std::vector<uint8_t> read_through_reply(SerialEnd& line, uint8_t cmd, std::chrono::milliseconds limit = 2s)
{
    // Frames with another command and any garbage stay in the result, since the caller wants to
    // inspect them. When the time runs out, what has arrived so far is returned. Bytes that came
    // in the same read behind the matching frame are lost, so use this where nothing more is
    // expected.
    std::vector<uint8_t> raw;
    // The receiver and its buffer live across the reads, so a frame split between two of them is
    // still put together.
    FrameReceiver rx;
    FrameBuffer f;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (uint8_t b : line.read_for(10ms, 10ms)) {
            raw.push_back(b);
            if (frame_receive_byte(rx, f, b) == FRAME_COMPLETE && f[FRAME_CMD] == cmd) return raw;
        }
    }
    return raw;
}

// ---- replies of each kind ------------------------------------------------

struct Step {
    // One request and what must come back; data is compared only where answered is true.
    Request request;
    bool answered;
    std::vector<uint8_t> data;  // expected reply data (when answered)
};
// The steps run in order on one board, so a read sees what the writes and erases before it did.
// flash_after is compared with the flash file once the board has ended.
struct Exchange {
    const char* name;
    std::vector<std::string> options;
    std::vector<Step> steps;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> flash_after;  // expected bytes at addresses
};

std::vector<uint8_t> slice(const std::vector<uint8_t>& flash, uint32_t addr, size_t n)
{
    // Bytes outside the flash stay zero, just as the board reads them: 128 bytes from 0x080FFFC0
    // are the last 64 of the flash and then 64 zeros.
    std::vector<uint8_t> out(n, 0x00);
    for (size_t i = 0; i < n; ++i)
        if (addr + i >= BASE && addr + i < BASE + FLASH_BYTES) out[i] = flash[addr + i - BASE];
    return out;
}

std::vector<Exchange> exchanges()
{
    const std::vector<uint8_t> p = patterned_flash();
    std::vector<uint8_t> block(128);
    // The block's bytes run from 0xF0 to 0xFF over and over, so they have both set and clear bits
    // to meet the pattern.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xF0 | (i & 0x0F));
    // Programming can clear bits but not set them, so old and new bytes are ANDed. Byte 5 of the
    // block holds 5 * 7 + 3 = 0x26 and is written with 0xF5, which leaves 0x24.
    std::vector<uint8_t> anded = slice(p, 0x08010200, 128);
    for (size_t i = 0; i < 128; ++i) anded[i] &= block[i];
    const std::vector<uint8_t> sig = {0xF0, 0xAF, 0xFF, 0xFF};
    // The signature word follows the same rule: the pattern holds 03 0A 11 18 there, and writing
    // F0 AF FF FF leaves 00 0A 11 18.
    std::vector<uint8_t> sig_anded = slice(p, 0x08010100, 4);
    for (size_t i = 0; i < 4; ++i) sig_anded[i] &= sig[i];
    const std::vector<uint8_t> erased(128, 0xFF);

    // Requests that must stay unanswered are each followed by one that is answered, because
    // silence shows only in whose reply comes next. The byte at 0x0801FFFF is checked at the end
    // since it is the last one before the erased sector.
    return {
        {"bootloader",
         {},
         {
             {version(), true, text_bytes("BOOT 2.1")},
             {mem_read(0x08010000), true, slice(p, 0x08010000, 128)},
             {mem_write(0x08010200, block), true, {}},
             {mem_read(0x08010200), true, anded},  // programming only clears bits
             {mem_write(0x08010100, sig), true, {}},
             {erase(0x08020000), true, {}},
             {mem_read(0x08020000), true, erased},
             {mem_read(0x0801FF80), true, slice(p, 0x0801FF80, 128)},  // the sector before is kept
             {mem_read(0x080FFFC0), true, slice(p, 0x080FFFC0, 128)},  // past the end reads zeros
             {mem_read(0x20000000), true, std::vector<uint8_t>(128, 0x00)},
             {{3, 0x25, {1, 2, 3}}, true, {}},  // unknown requests: an empty reply of their command
             {{1, 0x06, {}}, true, {}},
         },
         {{0x08010200, anded}, {0x08010100, sig_anded}, {0x08020000, erased}, {0x0801FFFF, slice(p, 0x0801FFFF, 1)}}},
        {"bootloader rejects",
         {},
         {
             {erase(0x08010100), false, {}},  // not a sector start
             {version(), true, text_bytes("BOOT 2.1")},
             {mem_write(0x08100000, {0, 0, 0, 0}), false, {}},  // outside the flash
             {version(), true, text_bytes("BOOT 2.1")},
             {mem_write(0x080FFFFE, {0, 0, 0, 0}), false, {}},  // runs past its end
             {version(), true, text_bytes("BOOT 2.1")},
             {{1, 0x04, {0x80, 0x08, 0x01}}, false, {}},  // too short for an address
             {version(), true, text_bytes("BOOT 2.1")},
         },
         {{0x08010100, slice(p, 0x08010100, 4)}, {0x080FFFFE, slice(p, 0x080FFFFE, 2)}}},
        {"application",
         {"--state", "app"},
         {
             {version(), true, text_bytes("APP 1.0")},
             {mem_write(0x08010100, sig), true, {}},
             {mem_write(0x08010200, block), false, {}},  // only the signature word
             {mem_read(0x08010100), true, cat(sig_anded, slice(p, 0x08010104, 124))},
         },
         {{0x08010100, sig_anded}, {0x08010200, slice(p, 0x08010200, 128)}}},
        {"own version texts",
         {"--boot-version", "BOOT loader 7", "--app-version", "firmware 3.2.1"},
         {{version(), true, text_bytes("BOOT loader 7")}},
         {}},
    };
}

TEST(Board, AnswersEachRequestKind)
{
    for (const Exchange& ex : exchanges()) {
        SCOPED_TRACE(ex.name);
        // A fresh board for each exchange, so neither flash changes nor the state of one list
        // reach the next.
        Board board(ex.options, patterned_flash());
        ASSERT_FALSE(board.port().empty());
        for (size_t i = 0; i < ex.steps.size(); ++i) {
            const Step& s = ex.steps[i];
            SCOPED_TRACE(i);
            board.line().write(wire(s.request));
            // A request that gets no reply is followed by one that does: its reply must come first.
            if (!s.answered) continue;
            const auto reply = board.next_frame();
            ASSERT_TRUE(reply.has_value());
            // next_frame also accepts a frame with a wrong CRC, so this has to be checked
            // separately.
            EXPECT_EQ(board.last_result(), FRAME_COMPLETE);
            EXPECT_EQ((*reply)[FRAME_CMD], s.request.cmd);
            EXPECT_EQ((*reply)[FRAME_CLASS], s.request.cls);
            EXPECT_EQ((*reply)[FRAME_STATION_A], 0);  // the request's station bytes, swapped
            EXPECT_EQ((*reply)[FRAME_STATION_B], 1);
            EXPECT_EQ(reply_data(*reply), s.data);
        }
        // A second reply, or a late one to a request that should get none, would turn up here; no
        // later step would notice it.
        EXPECT_TRUE(board.line().read_for(100ms, 100ms).empty());
        ASSERT_EQ(board.stop().status, 0);
        const std::vector<uint8_t> flash = read_file(board.flash_path());
        ASSERT_EQ(flash.size(), FLASH_BYTES);
        for (const auto& [addr, bytes] : ex.flash_after) EXPECT_EQ(slice(flash, addr, bytes.size()), bytes) << std::hex << addr;
    }
}

// ---- reboots ----------------------------------------------------------

TEST(Board, RunRequestsRebootIntoTheirState)
{
    // The state at the start comes from the options, and --stay-app matters only in the
    // application: a board in its bootloader still restarts when asked to run it.
    const struct {
        const char* name;
        std::vector<std::string> options;
        Request run;
        std::string text_after;
        const char* state_line;  // logged when the board comes up again; nullptr: no reboot
    } cases[] = {
        {"boot to app", {}, run_app(), "APP 1.0", "state app"},
        {"app to boot", {"--state", "app"}, run_boot(), "BOOT 2.1", "state boot"},
        {"app restarts", {"--state", "app"}, run_app(), "APP 1.0", "state app"},
        {"stays in app", {"--state", "app", "--stay-app"}, run_boot(), "APP 1.0", nullptr},
        {"boot with stay-app", {"--stay-app"}, run_boot(), "BOOT 2.1", "state boot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board(c.options);
        // The run request is answered before the reboot begins, so its empty reply must arrive
        // even though the board is deaf right afterwards.
        const auto reply = board.ask(c.run);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)[FRAME_CMD], c.run.cmd);
        EXPECT_EQ(reply->length(), 0);
        usleep(60000);  // three reboot times
        const auto v = board.ask(version());
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(reply_data(*v), text_bytes(c.text_after));
        ASSERT_EQ(board.stop().status, 0);
        const auto ev = board.events();
        ASSERT_GE(ev.size(), 4u);
        const std::string after = c.state_line ? c.state_line : "rx version";
        // Events 0 to 2 are the state at the start, the request and its reply. Event 3 is the new
        // state, or the version query if there was no reboot. Only the beginning is compared,
        // because the query's line goes on with its class, command and length.
        EXPECT_EQ(ev[3].rfind(after, 0), 0u) << ev[3];
    }
}

TEST(Board, IsDeafWhileRebooting)
{
    Board board({"--reboot-ms", "300"});  // the later option wins
    // Both frames go out in one write, so the version query is already on its way when the board
    // starts its reboot, and it must be dropped rather than answered later.
    board.line().write(cat(wire(run_app()), wire(version())));
    const auto reply = board.next_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[FRAME_CMD], 0x06);
    // This query falls within the 300 ms of the reboot. The 150 ms of waiting and the 250 ms of
    // sleep add up to 400 ms, so the board is up again for the next one.
    board.line().write(wire(version()));
    EXPECT_FALSE(board.next_frame(150ms).has_value());
    usleep(250000);
    const auto v = board.ask(version());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(reply_data(*v), text_bytes("APP 1.0"));
    ASSERT_EQ(board.stop().status, 0);
    const auto ev = board.events();
    // State, request, reply, drop, new state, query and reply make seven: the two queries sent
    // during the reboot share a single drop line.
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[3], "drop reboot");  // the version query sent with the run request
    EXPECT_EQ(ev[4], "state app");
}

// ---- faults -------------------------------------------------------------

enum Seen { REPLY, NOTHING, BAD_CRC, GARBAGE_FIRST, WRONG_FIRST, SHORT16 };

// Each step pairs a request with what the test must see on the line for it, again in order on one
// board.
struct FaultCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::pair<Request, Seen>> steps;
};

TEST(Board, FaultsShapeTheReplies)
{
    std::vector<uint8_t> zeros(128, 0x00);
    std::vector<uint8_t> stuck_block = zeros;
    stuck_block[5] = 0x5A;
    // The number after a kind counts requests of that kind from 1, "any" counts them all, and *
    // hits every one. With version:2 the memory read in between does not count. A write to the
    // signature word is a kind of its own, so signature:1 leaves the block write answered.
    const std::vector<FaultCase> cases = {
        {"drop the second version query",
         {"--drop", "version:2"},
         {{version(), REPLY}, {version(), NOTHING}, {mem_read(BASE), REPLY}, {version(), REPLY}}},
        {"drop every write (still carried out)",
         {"--drop", "write:*"},
         {{mem_write(0x08010200, zeros), NOTHING}, {mem_write(0x08010280, zeros), NOTHING}, {version(), REPLY}}},
        {"drop the second request of any kind",
         {"--drop", "any:2"},
         {{version(), REPLY}, {erase(0x08010000), NOTHING}, {version(), REPLY}}},
        {"drop a signature write but answer a block write",
         {"--drop", "signature:1"},
         {{mem_write(0x08010100, {0, 0, 0, 0}), NOTHING}, {mem_write(0x08010200, zeros), REPLY}}},
        {"bad CRC on the first read",
         {"--bad-crc", "read:1"},
         {{mem_read(BASE), BAD_CRC}, {mem_read(BASE), REPLY}}},
        {"bad CRC on every run-app",
         {"--bad-crc", "run-app:*"},
         {{run_app(), BAD_CRC}}},
        {"garbage before the erase reply",
         {"--garbage", "erase:1"},
         {{erase(0x08020000), GARBAGE_FIRST}, {erase(0x08020000), REPLY}}},
        {"wrong command first",
         {"--wrong-cmd", "version:1"},
         {{version(), WRONG_FIRST}, {version(), REPLY}}},
        {"wrong command and garbage on one run-boot",
         {"--wrong-cmd", "run-boot:1", "--garbage", "any:1", "--state", "app"},
         {{run_boot(), GARBAGE_FIRST}}},
        {"silent", {"--silent"}, {{version(), NOTHING}, {run_boot(), NOTHING}}},
        {"short read", {"--short-read", "16"}, {{mem_read(BASE), SHORT16}, {version(), REPLY}}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        Board board(c.options);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& [request, seen] = c.steps[i];
            board.line().write(wire(request));
            // Nothing is waited for here: a reply sent in spite of the fault would be taken for
            // that of the next step, or be caught by the check for silence after the last one.
            if (seen == NOTHING) continue;
            if (seen == GARBAGE_FIRST) {
                // The raw bytes are needed because a frame receiver skips whatever comes before a
                // start byte, and the garbage would go unseen.
                const std::vector<uint8_t> raw = read_through_reply(board.line(), request.cmd);
                const auto start = std::find(raw.begin(), raw.end(), FRAME_START_BYTE);
                EXPECT_GE(start - raw.begin(), 4);  // some garbage, none of it a start byte
                FrameReceiver rx;
                FrameBuffer f;
                std::vector<uint8_t> cmds;
                for (auto it = start; it != raw.end(); ++it)
                    if (frame_receive_byte(rx, f, *it) == FRAME_COMPLETE) cmds.push_back(f[FRAME_CMD]);
                ASSERT_FALSE(cmds.empty());
                // Only the last frame has to be the true reply. Where --wrong-cmd hits the same
                // request, a frame with another command stands before it.
                EXPECT_EQ(cmds.back(), request.cmd);
                continue;
            }
            auto reply = board.next_frame();
            ASSERT_TRUE(reply.has_value());
            // The false frame is well formed and differs only in its command. The true reply then
            // takes its place in `reply`, so the checks below apply to it.
            if (seen == WRONG_FIRST) {
                EXPECT_EQ(board.last_result(), FRAME_COMPLETE);
                EXPECT_NE((*reply)[FRAME_CMD], request.cmd);
                reply = board.next_frame();
                ASSERT_TRUE(reply.has_value());
            }
            EXPECT_EQ(board.last_result(), seen == BAD_CRC ? FRAME_CRC_ERROR : FRAME_COMPLETE);
            EXPECT_EQ((*reply)[FRAME_CMD], request.cmd);
            const uint16_t read_length = seen == SHORT16 ? 16 : 128;
            // Memory reads are the requests whose reply length is checked: 128 bytes, or 16 where
            // --short-read cuts them.
            if (request.cmd == 0x04) {
                EXPECT_EQ(reply->length(), read_length);
            }
        }
        EXPECT_TRUE(board.line().read_for(100ms, 150ms).empty());
        EXPECT_EQ(board.stop().status, 0);
    }
}

TEST(Board, DroppedWriteIsStillProgrammed)
{
    Board board({"--drop", "write:1"});
    board.line().write(wire(mem_write(0x08010200, std::vector<uint8_t>(128, 0x00))));
    // The fault takes away the reply, not the work. Had the write been answered, its empty reply
    // would come back here and the comparison with 128 zeros would fail.
    const auto r = board.ask(mem_read(0x08010200));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(reply_data(*r), std::vector<uint8_t>(128, 0x00));
    EXPECT_EQ(board.stop().status, 0);
}

TEST(Board, StuckByteNeverChanges)
{
    // Address 0x08010205 is byte 5 of the block at 0x08010200. It must resist both ways of
    // changing: programming to 0x00 and erasing to 0xFF.
    Board board({"--stuck", "0x08010205=0x5A"});
    ASSERT_TRUE(board.ask(mem_write(0x08010200, std::vector<uint8_t>(128, 0x00))).has_value());
    const auto r = board.ask(mem_read(0x08010200));
    ASSERT_TRUE(r.has_value());
    std::vector<uint8_t> expected(128, 0x00);
    expected[5] = 0x5A;
    EXPECT_EQ(reply_data(*r), expected);
    ASSERT_TRUE(board.ask(erase(0x08010000)).has_value());
    const auto e = board.ask(mem_read(0x08010200));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->data()[5], 0x5A);
    EXPECT_EQ(e->data()[4], 0xFF);
    ASSERT_EQ(board.stop().status, 0);
    // Index 0x10205 is 0x08010205 less BASE; the stuck value also reaches the file written at the
    // end.
    EXPECT_EQ(read_file(board.flash_path())[0x10205], 0x5A);
}

// ---- bad input ------------------------------------------------------------

TEST(Board, BadFramesAreDroppedAndCountedNeverAnswered)
{
    Board board({});
    std::vector<uint8_t> bad_crc = wire(version());
    // One flipped bit in the last byte spoils the check while the length stays right, so the board
    // still finds where the frame ends.
    bad_crc.back() ^= 0x01;
    std::vector<uint8_t> too_long = {0x3F, 0x01, 0x00, 0x01, 0x01, 0x02, 0x01, 0xF7};  // length 503
    too_long.resize(too_long.size() + 40, 0x3F);
    const std::vector<uint8_t> junk = {0x00, 0xFF, 0x12, 0x40, 0x3E};

    // Junk, spoiled frame and good request arrive together. The first reply must belong to the
    // memory read, which shows that the board found its way back into step by itself.
    board.line().write(cat(cat(junk, bad_crc), wire(mem_read(BASE))));
    auto r = board.next_frame();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[FRAME_CMD], 0x04);

    board.line().write(too_long);
    // What has arrived with a frame too long for the board is thrown away with it.
    ASSERT_TRUE(board.wait_for_event("drop length", 10s));
    r = board.ask(version());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[FRAME_CMD], 0x02);

    // Noise, then enough zeros to end any frame it began.
    std::vector<uint8_t> noise(3000);
    uint32_t seed = 7;
    // The seed is fixed, so the noise is the same in every run; the unsigned arithmetic wraps, and
    // bits 16 to 23 give the byte.
    for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    board.line().write(noise);
    board.line().write(std::vector<uint8_t>(600, 0x00));
    // Whatever came back during the noise is read and discarded, so that the next frame is the
    // reply to the version query.
    board.line().read_for(100ms, 2s);
    r = board.ask(version());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[FRAME_CMD], 0x02);
    EXPECT_EQ(board.last_result(), FRAME_COMPLETE);

    ASSERT_EQ(board.stop().status, 0);
    const auto ev = board.events();
    // The junk leaves no line of its own. Only the first six events are compared, since how many
    // drops the noise causes is not fixed here.
    ASSERT_GE(ev.size(), 6u);
    EXPECT_EQ(ev[1], "drop crc");
    EXPECT_EQ(ev[2], "rx read cls=01 cmd=04 len=5 addr=08000000");
    EXPECT_EQ(ev[4], "drop length");
    EXPECT_EQ(ev[5], "rx version cls=01 cmd=02 len=15");
}

// ---- log --------------------------------------------------------------------

TEST(Board, LogHasOneLinePerEvent)
{
    Board board({"--bad-crc", "erase:1", "--garbage", "read:1", "--wrong-cmd", "signature:1", "--short-read", "100"});
    ASSERT_TRUE(board.ask(version()).has_value());
    // ask() will not do for this request and the next: the signature write brings two frames, and
    // the second would be left over as the answer to the following request.
    board.line().write(wire(mem_read(0x08010200)));
    read_through_reply(board.line(), 0x04);
    board.line().write(wire(mem_write(0x08010100, {0xF0, 0xAF, 0xFF, 0xFF})));
    read_through_reply(board.line(), 0x02);
    // This reply has a wrong CRC, but ask() counts it as a frame all the same.
    ASSERT_TRUE(board.ask(erase(0x08010000)).has_value());
    ASSERT_TRUE(board.ask(mem_write(0x08010200, std::vector<uint8_t>(128, 0x11))).has_value());
    ASSERT_TRUE(board.ask(run_app()).has_value());
    usleep(60000);
    ASSERT_TRUE(board.ask({3, 0x42, {9}}).has_value());
    ASSERT_EQ(board.stop().status, 0);

    // A wrong-command fault gives two tx lines, the false frame with cmd=82 and then the true one.
    // Faults that meet in one reply share a line, separated by a comma, and the length shown is
    // the one after shortening.
    const std::vector<std::string> expected = {
        "state boot",
        "rx version cls=01 cmd=02 len=15",
        "tx version cls=01 cmd=02 len=9",
        "rx read cls=01 cmd=04 len=5 addr=08010200",
        "tx read cls=01 cmd=04 len=100 fault=garbage,short-read",
        "rx signature cls=02 cmd=02 len=8 addr=08010100",
        "tx signature cls=02 cmd=82 len=0 fault=wrong-cmd",
        "tx signature cls=02 cmd=02 len=0",
        "rx erase cls=03 cmd=09 len=8 addr=08010000",
        "tx erase cls=03 cmd=09 len=0 fault=bad-crc",
        "rx write cls=02 cmd=02 len=132 addr=08010200",
        "tx write cls=02 cmd=02 len=0",
        "rx run-app cls=03 cmd=06 len=0",
        "tx run-app cls=03 cmd=06 len=0",
        "state app",
        "rx other cls=03 cmd=42 len=1",
        "tx other cls=03 cmd=42 len=0",
    };
    EXPECT_EQ(board.events(), expected);
    uint64_t last = 0;
    for (const std::string& l : board.log_lines()) {
        ASSERT_TRUE(std::regex_match(l, std::regex("[0-9]+ .*"))) << l;
        // stoull stops at the space after the digits. Equal times are allowed, as two events can
        // fall on the same tick.
        const uint64_t t = std::stoull(l);
        EXPECT_GE(t, last) << l;
        last = t;
    }
}

TEST(Board, PacedLineTakesTheWireTimeOfRequestAndReply)
{
    // 9600 baud: one byte takes 1041.7 us. A read request is 15 bytes and its reply
    // 138; a write request 142 and its reply 10, after the programming time. Each
    // request is written in one go, far faster than the line would carry it.
    Board board({"--baud", "9600", "--program-us", "30000"});
    ASSERT_TRUE(board.ask(mem_read(BASE)).has_value());
    ASSERT_TRUE(board.ask(mem_write(0x08010200, std::vector<uint8_t>(128, 0x00))).has_value());
    ASSERT_EQ(board.stop().status, 0);
    const auto lines = board.log_lines();
    ASSERT_EQ(lines.size(), 5u);
    const auto t = [&](size_t i) { return std::stoull(lines[i]); };
    // The stamps are in microseconds, and the wire time of the request counts from its rx line on.
    // The read must take at least 153 * 1041 = 159273 us, and the write 30000 + 152 * 1041 =
    // 188232 us. Rounding the byte time down and setting no upper limit keep a slow machine from
    // failing the test.
    EXPECT_GE(t(2) - t(1), (15u + 138u) * 1041u);
    EXPECT_GE(t(4) - t(3), 30000u + (142u + 10u) * 1041u);
}

// ---- process ----------------------------------------------------------------

TEST(Board, EndsCleanlyOnSignalsAndEndOfInput)
{
    // 0 stands for no signal: the board is then ended by closing its input.
    for (int sig : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        const std::string link = dir.file("board-tty");
        Process p({QUILLAN_BOARD_BIN, "--link", link, "--flash", dir.file("f.bin")});
        const std::string port = p.first_line(10s);
        ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
        // readlink adds no closing zero, so the buffer starts out zeroed and its last byte is kept
        // back.
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(port, target);
        {
            // The port is opened through the link to show that it leads to the board, and it is
            // closed again before the board is told to end.
            SerialEnd line(link);
            line.write(wire(version()));
            FrameBuffer f;
            ASSERT_TRUE(line.read_frame(f, 2s));
        }
        if (sig) p.signal(sig);
        else p.close_stdin();
        const RunResult r = p.wait(20s);
        EXPECT_EQ(r.status, 0) << r.err;
        // No flash file existed at the start, yet a full-sized one is written at the end, after a
        // signal as well.
        EXPECT_EQ(read_file(dir.file("f.bin")).size(), FLASH_BYTES);
        struct stat st{};
        // lstat looks at the link itself. stat would follow it and could fail merely because the
        // port behind it is gone.
        EXPECT_NE(lstat(link.c_str(), &st), 0);  // the link is gone
    }
}

TEST(Board, OpensAnExistingDevice)
{
    PtyPair pair;
    TempDir dir;
    // Here the test owns the pair and the board opens its slave side by path, so requests are
    // written and replies read at the other end.
    Process p({QUILLAN_BOARD_BIN, "--device", pair.slave_path(), "--baud", "115200", "--state", "app"});
    EXPECT_EQ(p.first_line(10s), pair.slave_path());
    pair.write(wire(version()));
    FrameBuffer f;
    ASSERT_TRUE(pair.read_frame(f, 2s));
    EXPECT_EQ(reply_data(f), text_bytes("APP 1.0"));
    p.close_stdin();
    EXPECT_EQ(p.wait(20s).status, 0);
}

TEST(Board, HelpNamesEveryOption)
{
    const RunResult r = run_program({QUILLAN_BOARD_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--link", "--device", "--baud", "--state", "--boot-version", "--app-version", "--reboot-ms",
                            "--stay-app", "--flash", "--log", "--program-us", "--drop", "--bad-crc", "--garbage",
                            "--wrong-cmd", "--silent", "--stuck", "--short-read", "--help"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(Board, RejectsBadCommandLines)
{
    // Several values lie just past a limit: counts start at 1, a short read must be shorter than
    // the full 128 bytes, a stuck address must be in the flash, and its value must fit in a byte.
    // "other" appears as a kind in the log but is not accepted for a fault.
    const std::vector<std::vector<std::string>> cases = {
        {"--state", "run"},        {"--boot-version", "APP 2"}, {"--drop", "version"},
        {"--drop", "nothing:1"},   {"--drop", "other:1"},       {"--drop", "version:0"},
        {"--garbage", "read:x"},   {"--short-read", "128"},     {"--stuck", "0x20000000=1"},
        {"--stuck", "0x08000000"}, {"--stuck", "0x08000000=256"}, {"--baud", "0"},
        {"--reboot-ms", "-1"},     {"--frobnicate"},            {"extra"},
        {"--log"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        std::vector<std::string> argv = {QUILLAN_BOARD_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run_program(argv, "", 10s);
        EXPECT_EQ(r.status, 1);
        // No port name may be printed for a refused command line, as a caller waiting for the
        // first line would take it for a running board.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(Board, RefusesAFlashFileItCouldNotWriteBack)
{
    TempDir dir;
    // One byte more than the flash holds. The board must refuse at the start, and the size checked
    // below shows that the file was not cut down to the flash size.
    write_file(dir.file("big.bin"), std::vector<uint8_t>(FLASH_BYTES + 1, 0x00));
    const RunResult r = run_program({QUILLAN_BOARD_BIN, "--flash", dir.file("big.bin")}, "", 10s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir.file("big.bin")).size(), FLASH_BYTES + 1);
}

}  // namespace
