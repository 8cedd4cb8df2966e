// A request that also accepts a second command: a reply with either ends the
// wait (a refusal such as CMD_FAILED answers a request as much as its own command).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/console_sink.h"
#include "link/protocol.h"
#include "link/session_link.h"
#include "tests/fixtures/pty.h"

using namespace quillan::detail;  // the library's internals, which these are written against

using namespace std::chrono_literals;

namespace {

struct Case {
    const char* name;
    bool either;            // 0x38 also accepting 0xFD, or plain 0x38
    std::vector<uint8_t> replies;  // commands the peer answers each request with, in order
    uint8_t result;
    uint8_t rx_cmd;         // rx_frame's command when the result is 1
    uint16_t requests;      // requests sent
    const char* printed;    // a piece of the diagnostics, or ""
};

TEST(TransactEither, AcceptsEitherCommandAndBehavesAsTransactOtherwise)
{
    const Case cases[] = {
        {"own command", true, {CMD_FILE_REMOVE}, 1, CMD_FILE_REMOVE, 1, ""},
        {"other command", true, {CMD_FAILED}, 1, CMD_FAILED, 1, ""},
        {"foreign then own", true, {0x55, CMD_FILE_REMOVE}, 1, CMD_FILE_REMOVE, 1, "Err: Rxcnt= 2, Txcnt= 2, Cmd= 55"},
        {"silence", true, {}, 0, 0, 2, "Response Timeout, Rxcount= 1, Txcount= 3, Cmd = 38"},
        {"plain transact refuses the other", false, {CMD_FAILED}, 0, 0, 2, "Err: Rxcnt= 2, Txcnt= 2, Cmd= fd"},
    };
    for (const auto& c : cases) {
        PtyPair pty;
        auto session = open_master_session(pty, console_report);
        ASSERT_TRUE(session);
        const Link& link = session_link(*session);
        const uint8_t name[] = {'x'};
        quillan::Request request;
        request.cls = CLASS_EXEC;
        request.command = CMD_FILE_REMOVE;
        request.data = name;
        request.timeout = 300ms;
        request.retries = 1;
        if (c.either) request.also_accept = CMD_FAILED;

        uint16_t seen = 0;
        std::thread peer([&] {
            FrameBuffer f;
            // A new session's first file request follows a version query.
            if (!pty.read_frame(f, 2s) || f[FRAME_CMD] != CMD_VERSION) return;
            pty.write(make_frame(CLASS_READ, CMD_VERSION, {'Q', 0}));
            // answers the first request with every listed command, then stays quiet
            if (!pty.read_frame(f, 2s)) return;
            ++seen;
            for (uint8_t cmd : c.replies) pty.write(make_frame(CLASS_EXEC, cmd, {0}));
            while (pty.read_frame(f, 600ms)) ++seen;
        });
        testing::internal::CaptureStdout();
        const auto r = quillan::transact(*session, request);
        const std::string out = testing::internal::GetCapturedStdout();
        peer.join();
        EXPECT_EQ(r.ok(), c.result == 1) << c.name;
        if (r) {
            EXPECT_EQ(r->command, c.rx_cmd) << c.name;
        }
        EXPECT_EQ(link.tx_count, c.requests + 1) << c.name;  // the version query ahead
        EXPECT_EQ(seen, c.requests) << c.name;
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.name << ": " << out;
    }
}

}  // namespace
