// Reaching a remote port: every address a name resolves to gets its chance
// (a black-holed first address does not use up the connect time), a failure
// names each address and why, and a Telnet server that will not carry 8-bit
// data unchanged is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/telnet.h"
#include "tests/e2e/board_session.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/ser2net.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

using namespace std::chrono_literals;

int listening_socket(const char* ip, uint16_t port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listener that never accepts, its queue filled by connections of its own:
// the kernel drops every further SYN, as a black-holed route does.
class BlackHole {
public:
    BlackHole(const char* ip, uint16_t port) : fd_(listening_socket(ip, port, 0))
    {
        if (fd_ < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_of(fd_));
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        for (int i = 0; i < 4; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(100ms);
    }
    ~BlackHole()
    {
        for (const int c : fillers_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_of(fd_); }

private:
    int fd_;
    std::vector<int> fillers_;
};

// A port held shut: bound and never listening, so that a connection is
// refused and nobody else (another test's server) can listen there meanwhile.
class ShutPort {
public:
    ShutPort(const char* ip, uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ShutPort()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    ShutPort(const ShutPort&) = delete;
    ShutPort& operator=(const ShutPort&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// quillan with the resolver shim: `name` resolves to `addresses`, in order.
std::vector<std::string> shimmed(const std::string& name, const std::string& addresses)
{
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // The shim comes first in the list of libraries; the sanitizer's runtime need not.
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    return {"/usr/bin/env",        "LD_PRELOAD=" QUILLAN_RESOLVER_SHIM, "QUILLAN_SHIM_NAME=" + name,
            "QUILLAN_SHIM_ADDRESSES=" + addresses, "ASAN_OPTIONS=" + asan, QUILLAN_BIN};
}

}  // namespace

TEST(NetConnect, ABlackHoledFirstAddressGivesWayToTheNext)
{
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    const std::vector<uint8_t> flash = patterned_flash();
    BoardSession board(dir, {"--state", "boot"}, flash);
    Ser2net server(dir, {{board.port(), false}});
    BlackHole hole("127.0.0.2", server.port(0));
    ASSERT_TRUE(hole.ok());
    std::vector<std::string> argv = shimmed("twofold.test", "127.0.0.2,127.0.0.1");
    const std::string url = "tcp://twofold.test:" + std::to_string(server.port(0));
    argv.insert(argv.end(), {"-p", url, "-w", "out.bin", "-g", "0x08000000", "-l", "256"});
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_program(argv, dir.path(), 30s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Well inside the 5 s that the first address alone would have taken.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(read_file(dir.file("out.bin")), std::vector<uint8_t>(flash.begin(), flash.begin() + 256));
}

TEST(NetConnect, TheFailureNamesEachAddressAndWhy)
{
    // The black hole's port, held shut on 127.0.0.1: a refusal there.
    std::unique_ptr<BlackHole> hole;
    std::unique_ptr<ShutPort> shut;
    for (int i = 0; i < 20 && !(shut && shut->ok()); ++i) {
        hole = std::make_unique<BlackHole>("127.0.0.2", 0);
        ASSERT_TRUE(hole->ok());
        shut = std::make_unique<ShutPort>("127.0.0.1", hole->port());
    }
    ASSERT_TRUE(shut->ok()) << "no port free on both addresses";
    const std::string port = std::to_string(hole->port());
    std::vector<std::string> argv = shimmed("twofold.test", "127.0.0.2,127.0.0.1");
    argv.insert(argv.end(), {"-p", "tcp://twofold.test:" + port});
    TempDir dir;
    const RunResult r = run_program(argv, dir.path(), 30s);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Could not connect to tcp://twofold.test:" + port + ": 127.0.0.2:" + port +
                         ": no answer within 5 s; 127.0.0.1:" + port + ": connection refused\n");
}

// A Telnet server that answers the com-port option but refuses binary
// transmission one way: its carriage-return rule could change data bytes.
TEST(NetConnect, ATelnetServerWithoutBinaryIsRefused)
{
    using namespace telnet;
    struct Case {
        const char* way;
        std::vector<uint8_t> answers;
    };
    const Case cases[] = {
        {"to the port", {IAC, DO, OPT_COM_PORT, IAC, DONT, OPT_BINARY, IAC, WILL, OPT_BINARY}},
        {"from the port", {IAC, DO, OPT_COM_PORT, IAC, DO, OPT_BINARY, IAC, WONT, OPT_BINARY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        const int listener = listening_socket("127.0.0.1", 0, 4);
        ASSERT_GE(listener, 0);
        const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port_of(listener));
        std::thread server([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            const timeval idle{10, 0};  // a client that stays is not waited on for good
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
            [[maybe_unused]] const ssize_t sent = ::write(fd, c.answers.data(), c.answers.size());
            char scrap[256];
            while (::read(fd, scrap, sizeof scrap) > 0) {}
            ::close(fd);
        });
        TempDir dir;
        const RunResult r = run_program({QUILLAN_BIN, "-p", url}, dir.path(), 30s);
        server.join();
        ::close(listener);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "Could not use " + url + ": the server refuses binary transmission " + c.way +
                             " (RFC 856), so a carriage return would not pass unchanged\n");
    }
}
