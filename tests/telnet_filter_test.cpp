// The RFC 2217 filter stacked over an in-memory byte stream whose far end is
// a small Telnet server written here: what the filter puts on the wire, and
// what it makes of what comes back, with no socket in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "host/telnet.h"
#include "quillan/remote.h"
#include "quillan/transport.h"

// A bound for writes that cannot stall here.
inline quillan::Deadline soon() { return quillan::Deadline::after(std::chrono::seconds(30)); }

using namespace quillan::detail;  // the library's internals, which these are written against

using namespace quillan::detail::telnet;
using quillan::Deadline;
using Bytes = std::vector<uint8_t>;

namespace {

struct ServerRules {
    bool com_port = true;
    bool binary = true;
    uint32_t kept_rate = 0;  // a rate the server keeps whatever is asked; 0: takes what is asked
};

// The far end: answers each request as a server would, keeps the port's
// data, and hands its own bytes over `chunk` at a time so that commands
// split across reads.
class ServerPipe final : public quillan::Transport {
public:
    explicit ServerPipe(ServerRules rules, size_t chunk = 4096) : rules_(rules), chunk_(chunk) {}

    Bytes wire;       // every byte the filter wrote
    Bytes port_data;  // what reached the port, unescaped
    std::deque<uint8_t> to_client;
    bool gone = false;
    bool stopped = false;

    void send(const Bytes& b) { to_client.insert(to_client.end(), b.begin(), b.end()); }

    quillan::Result<void> write(std::span<const uint8_t> bytes, Deadline) override
    {
        if (gone || stopped) return quillan::make_error(quillan::Errc::port_lost, "gone");
        wire.insert(wire.end(), bytes.begin(), bytes.end());
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        parse();
        return {};
    }
    quillan::Result<size_t> read(std::span<uint8_t> into, Deadline) override
    {
        if (stopped || (gone && to_client.empty())) return quillan::make_error(quillan::Errc::port_lost, "gone");
        const size_t n = std::min({into.size(), to_client.size(), chunk_});
        std::copy_n(to_client.begin(), n, into.begin());
        to_client.erase(to_client.begin(), to_client.begin() + static_cast<long>(n));
        return n;
    }
    quillan::Result<void> configure(uint32_t, quillan::LineSettings) override { return {}; }
    void drain() override { to_client.clear(); }  // the filter must not use it: it would cut a command
    const std::string& name() const override { return name_; }
    uint32_t rate() const override { return 0; }
    quillan::LineSettings settings() const override { return {}; }
    void interrupt() override { stopped = true; }

private:
    // Takes whole commands from what the filter wrote as they complete.
    void parse()
    {
        while (const size_t used = take_one()) pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
    }

    // The bytes the first whole item of pending_ takes (0: none is whole yet).
    size_t take_one()
    {
        const size_t left = pending_.size();
        const uint8_t* p = pending_.data();
        if (left == 0) return 0;
        if (p[0] != IAC) {
            port_data.push_back(p[0]);
            return 1;
        }
        if (left < 2) return 0;
        if (p[1] == IAC) {
            port_data.push_back(IAC);
            return 2;
        }
        if (p[1] == WILL || p[1] == DO) {
            if (left < 3) return 0;
            const bool yes = p[2] == OPT_COM_PORT ? rules_.com_port : p[2] == OPT_BINARY && rules_.binary;
            const uint8_t verb = p[1] == WILL ? (yes ? DO : DONT) : (yes ? WILL : WONT);
            send({IAC, verb, p[2]});
            return 3;
        }
        if (p[1] != SB) return 2;
        // A com port request: answered with its value, or the rate the server keeps.
        const auto end = std::search(pending_.begin(), pending_.end(), SB_END.begin(), SB_END.end());
        if (end == pending_.end()) return 0;
        Bytes answer(pending_.begin(), end + 2);
        answer[3] = static_cast<uint8_t>(answer[3] + CPC_SERVER_OFFSET);
        if (answer[3] == CPC_SET_BAUDRATE + CPC_SERVER_OFFSET && rules_.kept_rate != 0) {
            const uint32_t r = rules_.kept_rate;
            answer = {IAC, SB, OPT_COM_PORT, answer[3], uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r), IAC, SE};
        }
        send(answer);
        return static_cast<size_t>(end - pending_.begin()) + 2;
    }

    static constexpr std::array<uint8_t, 2> SB_END{IAC, SE};
    ServerRules rules_;
    size_t chunk_;
    Bytes pending_;  // written, not yet parsed
    std::string name_ = "pipe";
};

// The filter over a server pipe that stays reachable for the test.
struct Stacked {
    ServerPipe* server = nullptr;
    quillan::Result<std::unique_ptr<quillan::Transport>> filter;
};

Stacked stack(ServerRules rules, size_t chunk = 4096)
{
    auto pipe = std::make_unique<ServerPipe>(rules, chunk);
    ServerPipe* server = pipe.get();
    return {server, quillan::rfc2217_over(std::move(pipe))};
}

// Reads until the server has handed over everything it sent.
Bytes read_all(quillan::Transport& t, const ServerPipe& server)
{
    Bytes got;
    std::array<uint8_t, 64> buf;
    while (!server.to_client.empty()) {
        const auto r = t.read(buf, Deadline::after(std::chrono::milliseconds(0)));
        if (!r) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    return got;
}

}  // namespace

TEST(TelnetFilter, DataBothWaysSettingsAndPurgeOverAPipe)
{
    for (const size_t chunk : {size_t{4096}, size_t{1}}) {
        SCOPED_TRACE("server bytes per read: " + std::to_string(chunk));
        auto s = stack({}, chunk);
        ASSERT_TRUE(s.filter) << s.filter.error().message;
        quillan::Transport& t = **s.filter;
        EXPECT_EQ(t.name(), "pipe");
        ASSERT_TRUE(t.configure(57600));
        EXPECT_EQ(t.rate(), 57600u);

        // 0xFF doubled on the wire, and the port gets exactly the bytes.
        s.server->wire.clear();
        ASSERT_TRUE(t.write(Bytes{0x7E, IAC, 0x0D, 0x0A}, soon()));
        EXPECT_EQ(s.server->wire, (Bytes{0x7E, IAC, IAC, 0x0D, 0x0A}));
        EXPECT_EQ(s.server->port_data, (Bytes{0x7E, IAC, 0x0D, 0x0A}));

        // A doubled 0xFF and a command between data bytes: the data alone comes out,
        // and the command is answered (echo refused).
        s.server->wire.clear();
        s.server->send({1, IAC, IAC, 2, IAC, WILL, OPT_ECHO, 3});
        EXPECT_EQ(read_all(t, *s.server), (Bytes{1, IAC, 2, 3}));
        ASSERT_TRUE(t.write(Bytes{}, soon()));
        EXPECT_EQ(s.server->wire, (Bytes{IAC, DONT, OPT_ECHO}));

        // Drained: what had come is gone, and the purge goes ahead of the next data.
        s.server->send({9, 9, IAC, WILL});
        t.drain();
        s.server->send({OPT_ECHO, 5});
        s.server->wire.clear();
        ASSERT_TRUE(t.write(Bytes{6}, soon()));
        EXPECT_EQ(s.server->wire, (Bytes{IAC, SB, OPT_COM_PORT, CPC_PURGE_DATA, CPC_PURGE_RECEIVE, IAC, SE, 6}));
        EXPECT_EQ(read_all(t, *s.server), Bytes{5}) << "a command cut by the drain would garble what follows";
    }
}

TEST(TelnetFilter, RefusalsAndTheStreamsFailuresComeUp)
{
    struct Case {
        const char* what;
        ServerRules rules;
        const char* message;
    };
    const Case cases[] = {
        {"no com port", {.com_port = false},
         "Could not use pipe: the server refuses the com port option (RFC 2217); for a raw port use tcp://"},
        {"no binary", {.binary = false},
         "Could not use pipe: the server refuses binary transmission both ways (RFC 856), so a carriage return "
         "would not pass unchanged"},
    };
    for (const Case& k : cases) {
        const auto s = stack(k.rules);
        ASSERT_FALSE(s.filter) << k.what;
        EXPECT_EQ(s.filter.error().code, quillan::Errc::open_failed) << k.what;
        EXPECT_EQ(s.filter.error().message, k.message) << k.what;
    }

    auto kept = stack({.kept_rate = 9600});
    ASSERT_TRUE(kept.filter);
    const auto set = (*kept.filter)->configure(115200);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, quillan::Errc::rate_refused);
    EXPECT_EQ(set.error().message, "Could not set 115200 baud on pipe, the server offers 9600 baud");
    EXPECT_EQ((*kept.filter)->rate(), 0u);

    // The stream's own loss and stop pass through unchanged.
    auto s = stack({});
    ASSERT_TRUE(s.filter);
    quillan::Transport& t = **s.filter;
    t.interrupt();
    EXPECT_TRUE(s.server->stopped);
    std::array<uint8_t, 8> buf;
    const auto r = t.read(buf, Deadline::after(std::chrono::milliseconds(0)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, quillan::Errc::port_lost);
    EXPECT_FALSE(t.write(Bytes{1}, soon()));
}
