#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/console_sink.h"
#include "link/protocol.h"
#include "link/session_link.h"
#include "tests/fixtures/pty.h"

using namespace quillan::detail;  // the library's internals, which these are written against

using namespace std::chrono_literals;

namespace {

// The master side in this process over a real pty; the peer is a script on
// the pty master, run by a thread of the test.
class TransactTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session_ = open_master_session(pty_, console_report);
        ASSERT_TRUE(session_);
        // The line starts quiet: each test's first request goes out unfenced.
        session_core(*session_).sure = true;
    }
    Link& link() { return session_link(*session_); }
    void TearDown() override
    {
        if (peer_.joinable()) peer_.join();
    }

    void peer(std::function<void(PtyPair&)> script)
    {
        peer_ = std::thread([this, script] { script(pty_); });
    }

    // A request of class and command; true when its reply came (the
    // diagnostics the console shows in out_).
    bool run(uint8_t cls, uint8_t cmd, std::chrono::milliseconds timeout, int retries)
    {
        quillan::Request request;
        request.cls = cls;
        request.command = cmd;
        request.timeout = timeout;
        request.retries = retries;
        testing::internal::CaptureStdout();
        const auto r = quillan::transact(*session_, request);
        std::fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        if (r) reply_data_.assign(r->data.begin(), r->data.end());
        return r.ok();
    }

    // Counts the requests that reach the peer within `limit`; `seqs` gets
    // their sequence numbers.
    static int count_requests(PtyPair& p, std::chrono::milliseconds limit, std::vector<int>* seqs = nullptr)
    {
        int n = 0;
        FrameBuffer f;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
            if (p.read_frame(f, 20ms)) {
                ++n;
                if (seqs) seqs->push_back(f[FRAME_SEQ]);
            }
        return n;
    }

    PtyPair pty_;
    std::optional<quillan::Session> session_;
    std::thread peer_;
    std::string out_;
    std::vector<uint8_t> reply_data_;
};

}  // namespace

TEST_F(TransactTest, MatchingReplyWhateverItsOtherHeaderFields)
{
    peer([](PtyPair& p) {
        FrameBuffer req;
        if (p.read_frame(req, 2s)) p.write(make_frame(CLASS_READ, CMD_VERSION, {1, 2}, 9, 7, 7));
    });
    EXPECT_TRUE(run(CLASS_READ, CMD_VERSION, 1000ms, 1));
    EXPECT_EQ(out_, "");
    EXPECT_EQ(link().tx_count, 1);
    EXPECT_EQ(link().rx_count, 1);
    EXPECT_EQ(reply_data_, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(link().tx_frame[FRAME_SEQ], 1);
}

// The version query and a memory write share command 0x02: only the class
// tells their replies apart.
TEST_F(TransactTest, ReplyOfAnotherClassWithTheSameCommandIsForeign)
{
    peer([](PtyPair& p) {
        FrameBuffer req;
        if (!p.read_frame(req, 2s)) return;
        auto wrong = make_frame(CLASS_WRITE, CMD_MEM_WRITE, {0x11, 0x22, 0x33});
        auto right = make_frame(CLASS_READ, CMD_VERSION, {'B', 'O', 'O', 'T', 0});
        wrong.insert(wrong.end(), right.begin(), right.end());
        p.write(wrong);
    });
    EXPECT_TRUE(run(CLASS_READ, CMD_VERSION, 1000ms, 0));
    EXPECT_EQ(out_, "Err: Rxcnt= 1, Txcnt= 1, Cmd= 02, d0= 11, d1= 22, d2= 33\n\r");
    EXPECT_EQ(reply_data_, (std::vector<uint8_t>{'B', 'O', 'O', 'T', 0}));
}

TEST_F(TransactTest, ForeignReplyIsReportedAndTheWaitGoesOn)
{
    peer([](PtyPair& p) {
        FrameBuffer req;
        if (!p.read_frame(req, 2s)) return;
        auto wrong = make_frame(CLASS_EXEC, CMD_ERASE, {0xA1, 0xB2, 0xC3, 0xD4});
        auto right = make_frame(CLASS_READ, CMD_MEM_READ, {0x55});
        wrong.insert(wrong.end(), right.begin(), right.end());
        p.write(wrong);
    });
    EXPECT_TRUE(run(CLASS_READ, CMD_MEM_READ, 1000ms, 0));
    EXPECT_EQ(out_, "Err: Rxcnt= 1, Txcnt= 1, Cmd= 09, d0= a1, d1= b2, d2= c3\n\r");
    EXPECT_EQ(link().rx_count, 2);
}

TEST_F(TransactTest, BadCrcIsDroppedSilentlyAndTheAttemptTimesOut)
{
    peer([](PtyPair& p) {
        FrameBuffer req;
        if (!p.read_frame(req, 2s)) return;
        auto reply = make_frame(CLASS_READ, CMD_VERSION, {1});
        reply.back() ^= 0xFF;
        p.write(reply);
    });
    EXPECT_FALSE(run(CLASS_READ, CMD_VERSION, 200ms, 0));
    EXPECT_EQ(out_, "Response Timeout, Rxcount= 0, Txcount= 1, Cmd = 02\n\r");
    EXPECT_EQ(link().rx_count, 0);
}

TEST_F(TransactTest, SilentPeerGetsRetriesPlusOneAttempts)
{
    int seen = 0;
    std::vector<int> seqs;
    peer([&seen, &seqs](PtyPair& p) { seen = count_requests(p, 1500ms, &seqs); });
    EXPECT_FALSE(run(CLASS_EXEC, CMD_ERASE, 100ms, 3));
    peer_.join();
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(seqs, std::vector<int>({1, 1, 1, 1}));
    EXPECT_EQ(out_,
              "Response Timeout, Rxcount= 0, Txcount= 1, Cmd = 09\n\r"
              "Response Timeout, Rxcount= 0, Txcount= 2, Cmd = 09\n\r"
              "Response Timeout, Rxcount= 0, Txcount= 3, Cmd = 09\n\r"
              "Response Timeout, Rxcount= 0, Txcount= 4, Cmd = 09\n\r");
    EXPECT_EQ(link().tx_frame[FRAME_SEQ], 1);  // a repetition keeps the first attempt's sequence number
}

TEST_F(TransactTest, ZeroTimeoutAndNoAttempt)
{
    int seen = 0;
    peer([&seen](PtyPair& p) { seen = count_requests(p, 500ms); });
    EXPECT_FALSE(run(CLASS_READ, CMD_VERSION, 0ms, 1));
    EXPECT_EQ(out_,
              "Response Timeout, Rxcount= 0, Txcount= 1, Cmd = 02\n\r"
              "Response Timeout, Rxcount= 0, Txcount= 2, Cmd = 02\n\r");
    // Fewer than no retries: no attempt at all.
    EXPECT_FALSE(run(CLASS_READ, CMD_VERSION, 1000ms, -1));
    EXPECT_EQ(out_, "");
    EXPECT_EQ(link().tx_count, 2);
    peer_.join();
    EXPECT_EQ(seen, 2);
}

TEST_F(TransactTest, LateReplyIsTakenByTheNextAttempt)
{
    peer([](PtyPair& p) {
        FrameBuffer req;
        if (!p.read_frame(req, 2s)) return;
        // Answer the first request only once the second has gone out.
        if (!p.read_frame(req, 2s)) return;
        p.write(make_frame(CLASS_EXEC, CMD_ERASE, {}));
        // The version query that fences the repeated request.
        if (p.read_frame(req, 2s) && req[FRAME_CMD] == CMD_VERSION) p.write(make_frame(CLASS_READ, CMD_VERSION, {}));
    });
    EXPECT_TRUE(run(CLASS_EXEC, CMD_ERASE, 150ms, 1));
    EXPECT_EQ(out_, "Response Timeout, Rxcount= 0, Txcount= 1, Cmd = 09\n\r");
    EXPECT_EQ(link().tx_count, 3);
}

// A reply broken off by a lost byte: its length takes in the whole reply
// behind it. When the broken frame fails its CRC, its bytes are searched
// again from the next start byte, and the whole reply is taken in the same
// attempt, without a quiet time.
namespace {

std::vector<uint8_t> broken_then_whole(const std::vector<uint8_t>& whole)
{
    // Header of a frame whose length ends two bytes before the whole one does.
    const uint8_t junk = 6;
    const uint16_t len = static_cast<uint16_t>(junk + whole.size() - 2);
    std::vector<uint8_t> bytes = {FRAME_START_BYTE, 0, 1, 1, CLASS_READ, CMD_VERSION, static_cast<uint8_t>(len >> 8),
                                  static_cast<uint8_t>(len)};
    for (uint8_t i = 1; i <= junk; ++i) bytes.push_back(i);
    bytes.insert(bytes.end(), whole.begin(), whole.end());
    return bytes;
}

}  // namespace

TEST_F(TransactTest, BrokenReplyGivesWayToTheWholeOneItTookIn)
{
    peer([](PtyPair& p) {
        FrameBuffer req;
        if (p.read_frame(req, 2s)) p.write(broken_then_whole(make_frame(CLASS_READ, CMD_VERSION, {7})));
    });
    EXPECT_TRUE(run(CLASS_READ, CMD_VERSION, 1000ms, 0));
    EXPECT_EQ(out_, "");
    EXPECT_EQ(reply_data_, std::vector<uint8_t>{7});
}

// A half reply and then nothing: no quiet time cuts it, the attempt times
// out, and the repetition's reply is taken; the version query that follows a
// repeated request is answered before the transaction ends.
TEST_F(TransactTest, HalfReplyThenSilenceCostsOneAttemptAndAFence)
{
    std::vector<std::pair<int, int>> seen;  // class and command of each request
    peer([&seen](PtyPair& p) {
        FrameBuffer req;
        if (!p.read_frame(req, 2s)) return;
        seen.emplace_back(req[FRAME_CLASS], req[FRAME_CMD]);
        p.write({FRAME_START_BYTE, 0, 1, 1, CLASS_EXEC, CMD_ERASE, 0x01, 0x90, 1, 2, 3, 4, 5, 6});
        if (!p.read_frame(req, 2s)) return;
        seen.emplace_back(req[FRAME_CLASS], req[FRAME_CMD]);
        p.write(make_frame(CLASS_EXEC, CMD_ERASE, {7}));
        if (!p.read_frame(req, 2s)) return;
        seen.emplace_back(req[FRAME_CLASS], req[FRAME_CMD]);
        p.write(make_frame(CLASS_READ, CMD_VERSION, {'B', 'O', 'O', 'T', 0}));
    });
    EXPECT_TRUE(run(CLASS_EXEC, CMD_ERASE, 300ms, 1));
    peer_.join();
    EXPECT_EQ(out_, "Response Timeout, Rxcount= 0, Txcount= 1, Cmd = 09\n\r");
    EXPECT_EQ(reply_data_, std::vector<uint8_t>{7});
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{CLASS_EXEC, CMD_ERASE}, {CLASS_EXEC, CMD_ERASE}, {CLASS_READ, CMD_VERSION}}));
}

TEST_F(TransactTest, NoBusTimeoutWaitsPastTheTimeout)
{
    link().no_timeout = true;
    peer([](PtyPair& p) {
        FrameBuffer req;
        if (!p.read_frame(req, 2s)) return;
        std::this_thread::sleep_for(400ms);  // four times the time-out
        p.write(make_frame(CLASS_READ, CMD_VERSION, {}));
    });
    EXPECT_TRUE(run(CLASS_READ, CMD_VERSION, 100ms, 0));
    EXPECT_EQ(out_, "");
}

TEST_F(TransactTest, CountersWrapAt16Bits)
{
    link().tx_count = 65535;
    link().rx_count = 65535;
    peer([](PtyPair& p) {
        FrameBuffer req;
        if (!p.read_frame(req, 2s)) return;
        auto both = make_frame(CLASS_EXEC, CMD_RUN_APP, {});
        auto right = make_frame(CLASS_READ, CMD_VERSION, {});
        both.insert(both.end(), right.begin(), right.end());
        p.write(both);
    });
    EXPECT_TRUE(run(CLASS_READ, CMD_VERSION, 1000ms, 0));
    EXPECT_EQ(out_, "Err: Rxcnt= 0, Txcnt= 0, Cmd= 06, d0= 00, d1= 00, d2= 00\n\r");
    EXPECT_EQ(link().rx_count, 1);
}

namespace {

// Writes the bytes one at a time, each when it would have crossed a line at
// `rate` (10 bits a byte), as a board without a FIFO hands them over.
void write_paced(PtyPair& p, const std::vector<uint8_t>& bytes, uint32_t rate)
{
    const auto byte_time = std::chrono::nanoseconds(10'000'000'000LL / rate);
    auto at = std::chrono::steady_clock::now();
    for (uint8_t b : bytes) {
        at += byte_time;
        std::this_thread::sleep_until(at);
        p.write({b});
    }
}

}  // namespace

// A reply whose length is known and whose bytes come at the line's pace is
// slept through; it must still be taken whole, and a reply broken off at
// that pace still gives way to the whole one it took in.
TEST_F(TransactTest, RepliesAtTheLinesPaceAreTakenWholeAndHalfOnesDropped)
{
    ASSERT_TRUE(link().transport->configure(9600));
    std::vector<uint8_t> data(120);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    peer([&data](PtyPair& p) {
        FrameBuffer req;
        if (!p.read_frame(req, 2s)) return;
        write_paced(p, make_frame(CLASS_READ, CMD_VERSION, data), 9600);
    });
    EXPECT_TRUE(run(CLASS_READ, CMD_VERSION, 1000ms, 0));
    EXPECT_EQ(reply_data_, data);
    peer_.join();

    peer([](PtyPair& p) {
        FrameBuffer req;
        if (p.read_frame(req, 2s)) write_paced(p, broken_then_whole(make_frame(CLASS_READ, CMD_VERSION, {7})), 9600);
    });
    EXPECT_TRUE(run(CLASS_READ, CMD_VERSION, 1000ms, 0));
    EXPECT_EQ(out_, "");
    EXPECT_EQ(reply_data_, std::vector<uint8_t>{7});
}

// Only bytes that come at the line's pace let the receiver sleep: faster,
// they were gathered on the way (a USB device hands a reply over in packets)
// and say nothing of when the rest comes.
TEST_F(TransactTest, OnlyBytesAtTheLinesPaceLetTheReceiverSleep)
{
    ASSERT_TRUE(link().transport->configure(9600));
    const std::vector<uint8_t> frame = make_frame(CLASS_READ, CMD_VERSION, std::vector<uint8_t>(200, 0x55));
    struct Case {
        const char* name;
        size_t first, second;  // bytes in the first and second batch
        std::chrono::milliseconds pause;  // before the second
        bool paced;  // the second batch's bytes one byte time apart
        bool sleeps;
    };
    const Case cases[] = {
        {"packets", 64, 64, 0ms, false, false},
        {"bytes at the pace", 12, 4, 0ms, true, true},
        {"a sender that paused", 12, 2, 60ms, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A loaded machine moves the timing both ways: a delayed writer sends
        // paced bytes back to back, and a test descheduled between two packets
        // makes them look paced. Each case gets three tries to be seen as it
        // is; a receiver that always (or never) sleeps still fails all three.
        std::chrono::microseconds rest{};
        for (int tries = 3; tries > 0; --tries) {
            link_flush(link());
            uint8_t b = 0;
            auto take = [&](size_t from, size_t count) {
                const std::vector<uint8_t> bytes(frame.begin() + static_cast<long>(from),
                                                 frame.begin() + static_cast<long>(from + count));
                if (c.paced && from > 0)
                    write_paced(pty_, bytes, 9600);
                else
                    pty_.write(bytes);
                size_t got = 0;
                while (got < count) {
                    if (!link_read_byte(link(), b)) {
                        ASSERT_TRUE(link_wait(link(), quillan::Deadline::after(2s)));
                        continue;
                    }
                    ASSERT_EQ(link_feed_byte(link(), b), FRAME_PENDING);
                    ++got;
                }
                EXPECT_FALSE(link_read_byte(link(), b));
            };
            take(0, c.first);
            std::this_thread::sleep_for(c.pause);
            take(c.first, c.second);
            rest = link_frame_rest(link());
            if (c.sleeps ? (rest > 180ms && rest < 220ms) : rest.count() == 0) break;
        }
        if (c.sleeps) {
            // 200 data bytes and the CRC, less what has come: about 200 ms at 9600.
            EXPECT_GT(rest, 180ms);
            EXPECT_LT(rest, 220ms);
        } else {
            EXPECT_EQ(rest.count(), 0);
        }
    }
}
