// The socket and the Telnet codec against a real ser2net exporting a pty the
// test holds the other end of.
#include "host/net_socket.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <vector>

#include "host/telnet.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/ser2net.h"

using namespace quillan::detail;  // the library's internals, which these are written against

using namespace std::chrono_literals;
using quillan::Deadline;

namespace {

struct Connection {
    NetSocket* s = nullptr;
    telnet::Codec codec;
    std::vector<uint8_t> data;  // decoded data bytes so far
    ~Connection()
    {
        if (s) net_close(s);
    }
    void flush()
    {
        std::string why;
        ASSERT_EQ(net_send(s, codec.outbox(), quillan::Deadline::after(5s), why), NetSent::all) << why;
        codec.clear_outbox();
    }
    // Reads (and answers negotiation) until `done` or the limit.
    template <class Done>
    bool pump_until(Done done, std::chrono::milliseconds limit)
    {
        const auto deadline = Deadline::after(limit);
        std::vector<uint8_t> buf(4096);
        std::string why;
        while (!done()) {
            const long n = net_receive(s, buf, deadline, why);
            if (n <= 0) return done();
            const size_t got = codec.decode(std::span<uint8_t>(buf.data(), static_cast<size_t>(n)));
            data.insert(data.end(), buf.begin(), buf.begin() + static_cast<long>(got));
            flush();
        }
        return true;
    }
};

}  // namespace

TEST(NetSocket, ConnectFailuresAreToldApart)
{
    NetError why;
    // A port just freed: nothing listens there.
    EXPECT_EQ(net_connect("127.0.0.1", 1, NET_CONNECT_TIMEOUT, why), nullptr);
    EXPECT_EQ(why.fault, NetFault::refused) << why.text;
    EXPECT_EQ(net_connect("no-such-host.invalid", 3001, NET_CONNECT_TIMEOUT, why), nullptr);
    EXPECT_EQ(why.fault, NetFault::unresolved) << why.text;
}

TEST(NetSocket, Rfc2217SettingsReachThePtyAndEveryByteValuePassesBothWays)
{
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    PtyPair pty;
    Ser2net server(dir, {{pty.slave_path(), true}});
    Connection c;
    NetError error;
    c.s = net_connect("127.0.0.1", server.port(0), NET_CONNECT_TIMEOUT, error);
    ASSERT_NE(c.s, nullptr) << error.text;
    c.codec.start();
    c.flush();
    ASSERT_TRUE(c.pump_until([&] { return c.codec.com_port_accepted(); }, 5s));
    // A pty takes rate and stop bits; it forces 8 data bits and no parity.
    c.codec.request_settings(57600, {8, quillan::Parity::none, quillan::StopBits::two});
    c.flush();
    ASSERT_TRUE(c.pump_until([&] { return c.codec.settings_answered(); }, 5s));
    EXPECT_TRUE(c.codec.settings_confirmed());
    termios t{};
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);  // a pty master reports its slave's settings
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    c.codec.request_settings(115200, {});
    c.flush();
    ASSERT_TRUE(c.pump_until([&] { return c.codec.settings_answered(); }, 5s));
    EXPECT_TRUE(c.codec.settings_confirmed());
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_FALSE(t.c_cflag & CSTOPB);

    std::vector<uint8_t> all(512);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> wire(2 * all.size());
    size_t taken = 0;
    wire.resize(telnet::escape(all, wire, taken));
    ASSERT_EQ(taken, all.size());
    std::string why;
    ASSERT_EQ(net_send(c.s, wire, quillan::Deadline::after(5s), why), NetSent::all) << why;
    EXPECT_EQ(pty.read_for(200ms, 5s), all);

    pty.write(all);
    ASSERT_TRUE(c.pump_until([&] { return c.data.size() >= all.size(); }, 5s));
    EXPECT_EQ(c.data, all);
}

TEST(NetSocket, ADroppedConnectionEndsTheWaitAsLost)
{
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    PtyPair pty;
    auto server = std::make_unique<Ser2net>(dir, std::vector<Ser2net::Export>{{pty.slave_path(), false}});
    NetError error;
    NetSocket* s = net_connect("127.0.0.1", server->port(0), NET_CONNECT_TIMEOUT, error);
    ASSERT_NE(s, nullptr) << error.text;
    // A byte through first: the server has opened the device (and dropped
    // what was waiting there) once it arrives.
    std::string why;
    ASSERT_EQ(net_send(s, std::vector<uint8_t>{0x55}, quillan::Deadline::after(5s), why), NetSent::all) << why;
    ASSERT_EQ(pty.read_for(50ms, 5s), std::vector<uint8_t>{0x55});
    pty.write({1, 0xFF, 2});
    std::vector<uint8_t> buf(64);
    const long n = net_receive(s, buf, Deadline::after(5s), why);
    ASSERT_EQ(n, 3);  // raw: no escaping
    EXPECT_EQ(buf[1], 0xFF);
    const auto start = std::chrono::steady_clock::now();
    server->kill();
    EXPECT_EQ(net_receive(s, buf, Deadline::after(5s), why), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(why.empty());
    net_close(s);
}
