/*
 * Feeds hand-written telnet byte streams to a `Codec` and checks what comes out of it: the data
 * bytes `decode` leaves at the front of the buffer, the answers it queues in the outbox, and its
 * view of the negotiation and the serial settings. The two helpers gather data and answers into a
 * `Decoded`, one from a single call, the other byte by byte. The outbox gathers bytes across
 * calls, so tests clear it after `start` or a request before they judge the answers to incoming
 * bytes.
 */
#include "host/telnet.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

using Bytes = std::vector<uint8_t>;
using namespace quillan::detail::telnet;

struct Decoded {
    Bytes data;
    Bytes answers;
};

// Takes `in` by value because `decode` works in place: it moves the data bytes to the front and
// returns their count, and the resize cuts off what is left behind them. The outbox is copied
// before it is cleared.
Decoded decode_all(Codec& c, Bytes in)
{
    const size_t n = c.decode(in);
    in.resize(n);
    Decoded d{in, Bytes(c.outbox().begin(), c.outbox().end())};
    c.clear_outbox();
    return d;
}

// The same stream one byte per call: nothing may depend on where reads split it.
Decoded decode_bytewise(Codec& c, const Bytes& in)
{
    Decoded d;
    for (const uint8_t b : in) {
        Bytes one{b};
        // `n` is 1 for a data byte and 0 for a byte that belongs to a command, so the codec itself
        // has to remember an unfinished command between calls.
        const size_t n = c.decode(one);
        d.data.insert(d.data.end(), one.begin(), one.begin() + static_cast<long>(n));
    }
    d.answers.assign(c.outbox().begin(), c.outbox().end());
    c.clear_outbox();
    return d;
}

// What a real ser2net (4.3, telnet(rfc2217)) sends on connect.
const Bytes kServerGreeting = {IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA, IAC, WILL, OPT_ECHO, IAC, DONT, OPT_ECHO,
                               IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_COM_PORT};

}  // namespace

// `taken` counts input bytes used, not output bytes written, so a caller knows where to resume.
// With {1, 0xFF, 2} and room for 2, the 1 fits but the doubled 0xFF needs two places and one is
// left: out is {1}, taken 1. Room for 3 holds the pair as well: taken 2.
TEST(TelnetEscape, DoublesEveryIacAndStopsAtAWholeByte)
{
    struct Case {
        Bytes in;
        size_t room;
        Bytes out;
        size_t taken;
    };
    const Case cases[] = {
        {{}, 8, {}, 0},
        {{1, 2, 3}, 8, {1, 2, 3}, 3},
        {{0xFF}, 8, {0xFF, 0xFF}, 1},
        {{0xFF, 0xFF, 0x0D, 0x00}, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0x00}, 4},
        {{1, 0xFF, 2}, 2, {1}, 1},  // no half an escape
        {{1, 0xFF, 2}, 3, {1, 0xFF, 0xFF}, 2},
    };
    for (const Case& c : cases) {
        Bytes out(c.room);
        // Starts at a value no case expects, so an `escape` that leaves `taken` unset fails even
        // on empty input.
        size_t taken = 99;
        const size_t n = escape(c.in, out, taken);
        out.resize(n);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(taken, c.taken);
    }
}

TEST(TelnetDecode, DataCommandsAndRefusedOptions)
{
    struct Case {
        const char* what;
        Bytes in;
        Bytes data;
        Bytes answers;
    };
    // A refusal mirrors the request: DO gets WONT, WILL gets DONT. Answers follow changes of
    // state, so a second DO for an option already on, or a DONT for one that is off, stays
    // unanswered; otherwise two peers could answer each other without end. Inside a
    // subnegotiation, IAC IAC is a literal 0xFF and IAC SE ends it. IAC with another command
    // abandons it and that command still takes effect, as the WONT 24 in the last case shows.
    const Case cases[] = {
        {"plain data", {1, 2, 0x0D, 0x00, 0x0A}, {1, 2, 0x0D, 0x00, 0x0A}, {}},
        {"escaped 0xFF", {0x3F, IAC, IAC, 0x3F}, {0x3F, 0xFF, 0x3F}, {}},
        {"commands carry no data", {1, IAC, 241, 2, IAC, 242, IAC, 249, IAC, 243, 3}, {1, 2, 3}, {}},
        {"stray SE", {IAC, SE, 7}, {7}, {}},
        {"unknown DO refused", {IAC, DO, 24, 5}, {5}, {IAC, WONT, 24}},
        {"unknown WILL refused", {IAC, WILL, 31}, {}, {IAC, DONT, 31}},
        {"echo refused", {IAC, WILL, OPT_ECHO}, {}, {IAC, DONT, OPT_ECHO}},
        {"DONT and WONT of what is off", {IAC, DONT, 24, IAC, WONT, 5}, {}, {}},
        {"binary offered and taken once", {IAC, DO, OPT_BINARY, IAC, DO, OPT_BINARY}, {}, {IAC, WILL, OPT_BINARY}},
        {"binary on, then off", {IAC, WILL, OPT_BINARY, IAC, WONT, OPT_BINARY}, {}, {IAC, DO, OPT_BINARY, IAC, DONT, OPT_BINARY}},
        {"foreign subnegotiation", {9, IAC, SB, 24, 1, IAC, IAC, 2, IAC, SE, 8}, {9, 8}, {}},
        {"line and modem state", {IAC, SB, OPT_COM_PORT, 107, 0x30, IAC, SE, IAC, SB, OPT_COM_PORT, 106, 0x60, IAC, SE}, {}, {}},
        {"unterminated subnegotiation", {IAC, SB, OPT_COM_PORT, 101, 0, IAC, 241, 'A'}, {'A'}, {}},
        {"subnegotiation cut by a request", {IAC, SB, 24, IAC, DO, 24, 'B'}, {'B'}, {IAC, WONT, 24}},
    };
    for (const Case& c : cases) {
        Codec whole;
        const Decoded d = decode_all(whole, c.in);
        EXPECT_EQ(d.data, c.data) << c.what;
        EXPECT_EQ(d.answers, c.answers) << c.what;
        // A second codec, because options agreed in the first pass stay on and their requests
        // would go unanswered here.
        Codec split;
        const Decoded b = decode_bytewise(split, c.in);
        EXPECT_EQ(b.data, c.data) << c.what << " (byte by byte)";
        EXPECT_EQ(b.answers, c.answers) << c.what << " (byte by byte)";
    }
}

// The 300 value bytes must not spill into the data, and the closing IAC SE must still be
// recognised, so that 0x42 comes through as data.
TEST(TelnetDecode, OverlongSubnegotiationIsDroppedAndTheStreamGoesOn)
{
    Codec c;
    Bytes in = {IAC, SB, OPT_COM_PORT, 101};
    in.insert(in.end(), 300, 0x11);
    in.insert(in.end(), {IAC, SE, 0x42});
    const Decoded d = decode_all(c, in);
    EXPECT_EQ(d.data, Bytes{0x42});
    EXPECT_FALSE(c.settings_answered());
}

// Answering all 5000 requests would take 15,000 bytes, with nothing draining the outbox meanwhile.
// Each refusal is three bytes, so a size divisible by 3 shows that no answer was cut at the limit.
TEST(TelnetDecode, AFloodOfRequestsFillsTheOutboxWithWholeAnswersOnly)
{
    Codec c;
    Bytes in;
    for (int i = 0; i < 5000; ++i) in.insert(in.end(), {IAC, DO, 24});
    Bytes copy = in;
    EXPECT_EQ(c.decode(copy), 0u);
    EXPECT_LE(c.outbox().size(), Codec::OUTBOX_SIZE);
    EXPECT_EQ(c.outbox().size() % 3, 0u);
    EXPECT_GT(c.outbox().size(), 0u);
}

TEST(TelnetNegotiation, OpeningAgainstTheServersGreeting)
{
    Codec c;
    c.start();
    EXPECT_EQ(Bytes(c.outbox().begin(), c.outbox().end()),
              (Bytes{IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_COM_PORT}));
    // Without this the opening requests would be counted among the answers to the greeting.
    c.clear_outbox();
    EXPECT_FALSE(c.com_port_accepted());
    const Decoded d = decode_all(c, kServerGreeting);
    EXPECT_TRUE(d.data.empty());
    // SGA taken both ways, echo refused; what answers our own requests is not answered again.
    EXPECT_EQ(d.answers, (Bytes{IAC, DO, OPT_SGA, IAC, WILL, OPT_SGA, IAC, DONT, OPT_ECHO}));
    EXPECT_TRUE(c.com_port_accepted());
    EXPECT_TRUE(c.binary_in());
    EXPECT_TRUE(c.binary_out());
    EXPECT_FALSE(c.com_port_refused());
}

// A DONT counts as a refusal whether it answers the opening offer or withdraws an earlier DO; in
// the second case the acceptance must be taken back too.
TEST(TelnetNegotiation, AServerWithoutTheComPortOption)
{
    struct Case {
        const char* what;
        Bytes answer;
    };
    const Case cases[] = {{"refused", {IAC, DONT, OPT_COM_PORT}}, {"taken, then dropped", {IAC, DO, OPT_COM_PORT, IAC, DONT, OPT_COM_PORT}}};
    for (const Case& k : cases) {
        Codec c;
        c.start();
        c.clear_outbox();
        decode_all(c, k.answer);
        EXPECT_TRUE(c.com_port_refused()) << k.what;
        EXPECT_FALSE(c.com_port_accepted()) << k.what;
    }
}

// `settings_answered` means that all the answers are in, `settings_confirmed` that they also match
// the request. A server may keep other values, so the rate it reports is checked separately from
// the one asked for.
TEST(TelnetComPort, SettingsRequestedAndCheckedAgainstTheAnswers)
{
    struct Case {
        const char* what;
        uint32_t rate;
        quillan::LineSettings settings;
        Bytes request;
        Bytes answer;
        bool confirmed;
        uint32_t answered_rate;
    };
    // One subnegotiation per setting: 2 is the data size, 3 the parity, 4 the stop bits, 5 the
    // flow control. The server's answers carry the same codes plus 100.
    const Bytes tail_8n1 = {IAC, SB, 44, 2, 8, IAC, SE, IAC, SB, 44, 3, 1, IAC, SE,
                            IAC, SB, 44, 4, 1, IAC, SE, IAC, SB, 44, 5, 1, IAC, SE};
    const Bytes answer_8n1 = {IAC, SB, 44, 102, 8, IAC, SE, IAC, SB, 44, 103, 1, IAC, SE,
                              IAC, SB, 44, 104, 1, IAC, SE, IAC, SB, 44, 105, 1, IAC, SE};
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The rate travels as four bytes, highest first: 38400 is 0x9600, sent as 0, 0, 0x96, 0. For
    // 0x0001FFFF both 0xFF bytes are doubled, giving four IACs before the closing IAC SE.
    const Case cases[] = {
        {"38400 8N1 as ser2net answers it", 38400, {}, join({IAC, SB, 44, 1, 0, 0, 0x96, 0x00, IAC, SE}, tail_8n1),
         join({IAC, SB, 44, 101, 0, 0, 0x96, 0x00, IAC, SE}, answer_8n1), true, 38400},
        {"another rate kept", 921600, {}, join({IAC, SB, 44, 1, 0, 0x0E, 0x10, 0x00, IAC, SE}, tail_8n1),
         join({IAC, SB, 44, 101, 0, 0x01, 0xC2, 0x00, IAC, SE}, answer_8n1), false, 115200},
        {"0xFF in the rate escaped both ways", 0x0001FFFF, {},
         join({IAC, SB, 44, 1, 0, 1, IAC, IAC, IAC, IAC, IAC, SE}, tail_8n1),
         join({IAC, SB, 44, 101, 0, 1, IAC, IAC, IAC, IAC, IAC, SE}, answer_8n1), true, 0x0001FFFF},
        {"7E2 asked, 8N1 kept", 9600, {7, quillan::Parity::even, quillan::StopBits::two},
         {IAC, SB, 44, 1, 0, 0, 0x25, 0x80, IAC, SE, IAC, SB, 44, 2, 7, IAC, SE, IAC, SB, 44, 3, 3, IAC, SE,
          IAC, SB, 44, 4, 2, IAC, SE, IAC, SB, 44, 5, 1, IAC, SE},
         join({IAC, SB, 44, 101, 0, 0, 0x25, 0x80, IAC, SE}, answer_8n1), false, 9600},
    };
    for (const Case& k : cases) {
        Codec c;
        c.request_settings(k.rate, k.settings);
        EXPECT_EQ(Bytes(c.outbox().begin(), c.outbox().end()), k.request) << k.what;
        c.clear_outbox();
        EXPECT_FALSE(c.settings_answered()) << k.what;
        // Fed byte by byte so that the four-byte rate and its escapes are split across calls.
        const Decoded d = decode_bytewise(c, k.answer);
        EXPECT_TRUE(d.data.empty()) << k.what;
        EXPECT_TRUE(c.settings_answered()) << k.what;
        EXPECT_EQ(c.settings_confirmed(), k.confirmed) << k.what;
        EXPECT_EQ(c.answers().rate, k.answered_rate) << k.what;
    }
}

TEST(TelnetComPort, PartialAnswersAndOtherControlReportsDoNotConfirm)
{
    Codec c;
    c.request_settings(115200, {});
    c.clear_outbox();
    // DTR reported on (8) is no flow-control answer; four of five answers are not all.
    decode_all(c, {IAC, SB, 44, 101, 0, 1, 0xC2, 0, IAC, SE, IAC, SB, 44, 102, 8, IAC, SE, IAC, SB, 44, 103, 1,
                   IAC, SE, IAC, SB, 44, 104, 1, IAC, SE, IAC, SB, 44, 105, 8, IAC, SE});
    EXPECT_FALSE(c.settings_answered());
    // The four answers from the previous call still count; this one completes the set of five.
    decode_all(c, {IAC, SB, 44, 105, 1, IAC, SE});
    EXPECT_TRUE(c.settings_confirmed());
    // A new request forgets the old answers.
    c.request_settings(57600, {});
    EXPECT_FALSE(c.settings_answered());
}

TEST(TelnetComPort, PurgeOfTheServersReceiveBuffer)
{
    Codec c;
    c.request_purge();
    EXPECT_EQ(Bytes(c.outbox().begin(), c.outbox().end()), (Bytes{IAC, SB, 44, 12, 1, IAC, SE}));
    c.clear_outbox();
    // The purge answer, 112, is swallowed, and the byte right behind it still arrives as data.
    const Decoded d = decode_all(c, {IAC, SB, 44, 112, 1, IAC, SE, 0x3F});
    EXPECT_EQ(d.data, Bytes{0x3F});
}
