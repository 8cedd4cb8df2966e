// transact_either: a reply with either of two commands ends the wait (a
// refusal such as CMD_FAILED answers a request as much as its own command).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "link/link.h"
#include "link/protocol.h"
#include "link/transact.h"
#include "tests/fixtures/pty.h"

using namespace std::chrono_literals;

namespace {

struct Case {
    const char* name;
    bool either;            // transact_either(0x38, 0xFD) or plain transact(0x38)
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
        {"foreign then own", true, {0x55, CMD_FILE_REMOVE}, 1, CMD_FILE_REMOVE, 1, "Err: Rxcnt= 1, Txcnt= 1, Cmd= 55"},
        {"silence", true, {}, 0, 0, 2, "Response Timeout, Rxcount= 0, Txcount= 2, Cmd = 38"},
        {"plain transact refuses the other", false, {CMD_FAILED}, 0, 0, 2, "Err: Rxcnt= 1, Txcnt= 1, Cmd= fd"},
    };
    for (const auto& c : cases) {
        PtyPair pty;
        Link link;
        ASSERT_TRUE(attach_master_link(pty, link));
        link.tx_frame.set_request(CLASS_EXEC, CMD_FILE_REMOVE, 1);
        link.tx_frame.data()[0] = 'x';

        uint16_t seen = 0;
        std::thread peer([&] {
            FrameBuffer f;
            // answers the first request with every listed command, then stays quiet
            if (!pty.read_frame(f, 2s)) return;
            ++seen;
            for (uint8_t cmd : c.replies) pty.write(make_frame(CLASS_EXEC, cmd, {0}));
            while (pty.read_frame(f, 600ms)) ++seen;
        });
        testing::internal::CaptureStdout();
        const uint8_t r = c.either ? transact_either(link, CMD_FILE_REMOVE, CMD_FAILED, 300, 1)
                                   : transact(link, CMD_FILE_REMOVE, 300, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        peer.join();
        EXPECT_EQ(r, c.result) << c.name;
        if (r) {
            EXPECT_EQ(link.rx_frame[FRAME_CMD], c.rx_cmd) << c.name;
        }
        EXPECT_EQ(link.tx_count, c.requests) << c.name;
        EXPECT_EQ(seen, c.requests) << c.name;
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.name << ": " << out;
    }
}

}  // namespace
