// Winsock backend of the network connection.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <string>
#include <vector>

#include "host/net_connect_first.h"
#include "host/net_socket.h"

namespace quillan::detail {

// The socket stays non-blocking after the connect, so the loops below decide how long to wait and
// can look at the stop flag in between.
struct NetSocket {
    SOCKET fd = INVALID_SOCKET;
    std::atomic<bool> stopped{false};
};

namespace {

// WSAPoll is not woken by a shutdown from another thread, so waits look at
// the stop flag at least this often.
constexpr int STOP_CHECK_MS = 50;

// Starts Winsock on the first call and remembers the outcome, failure included. The static's
// initialisation runs once even when several threads connect at the same time.
bool winsock_ready()
{
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// One slice of a wait, not the whole of it: 2000 ms left gives 50, 30 ms left gives 30. Callers
// loop and check the deadline themselves.
int poll_ms(quillan::Deadline deadline)
{
    if (deadline.is_never()) return STOP_CHECK_MS;
    const auto left = deadline.remaining().count();
    return left > STOP_CHECK_MS ? STOP_CHECK_MS : static_cast<int>(left);
}

// The system's phrase for an error code, trimmed so that it can stand inside a longer line, or the
// bare number when the system has no text for it.
std::string error_text(int err)
{
    char text[256] = {};
    // IGNORE_INSERTS leaves placeholders such as %1 as they are; no arguments are passed here to
    // fill them.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(err), 0,
                   text, sizeof text, nullptr);
    // System messages end in a full stop and a line break, which would split the one-line message.
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "Winsock error " + std::to_string(err) : s;
}

NetFault fault_of(int err)
{
    switch (err) {
    case WSAECONNREFUSED: return NetFault::refused;
    case WSAETIMEDOUT: return NetFault::timed_out;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH: return NetFault::unreachable;
    default: return NetFault::other;
    }
}

// The connect race's side of this platform (host/net_connect_first.h).
struct Connector {
    static SOCKET invalid() { return INVALID_SOCKET; }
    static int timed_out() { return WSAETIMEDOUT; }

    // Begins one attempt and returns its socket while it is connected or in flight; otherwise the
    // socket is closed here and `err` says why.
    SOCKET start(const addrinfo& a, int& err)
    {
        SOCKET fd = ::socket(a.ai_family, a.ai_socktype, a.ai_protocol);
        if (fd == INVALID_SOCKET) {
            err = WSAGetLastError();
            return INVALID_SOCKET;
        }
        u_long nonblocking = 1;
        // Has to come before the connect, which would otherwise block until the system's own
        // time-out and hold up the other addresses.
        ioctlsocket(fd, FIONBIO, &nonblocking);
        err = ::connect(fd, a.ai_addr, static_cast<int>(a.ai_addrlen)) == 0 ? 0 : WSAGetLastError();
        // Winsock reports a connect under way as WSAEWOULDBLOCK; it is given one name here, so
        // that the test below has a single in-flight code.
        if (err == WSAEWOULDBLOCK) err = WSAEINPROGRESS;
        if (err == 0 || err == WSAEINPROGRESS) return fd;
        closesocket(fd);
        return INVALID_SOCKET;
    }

    // select, not WSAPoll: WSAPoll misses a failed connect.
    size_t wait(const std::vector<SOCKET>& fds, quillan::Deadline deadline, int& err)
    {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        for (const SOCKET fd : fds) {
            FD_SET(fd, &writable);
            // A failed connect shows up in the exception set and a successful one in the writable
            // set, so each socket goes into both.
            FD_SET(fd, &failed);
        }
        const long ms = static_cast<long>(deadline.remaining().count());
        // Whole seconds and the rest in microseconds: 1250 ms gives 1 s and 250000 us.
        timeval limit{ms / 1000, (ms % 1000) * 1000};
        const int n = ::select(0, nullptr, &writable, &failed, &limit);
        // The count of sockets is no valid index, which tells the race that no attempt ended in
        // this wait.
        if (n <= 0) return fds.size();
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!FD_ISSET(fds[i], &writable) && !FD_ISSET(fds[i], &failed)) continue;
            int so_error = 0;
            int len = sizeof so_error;
            getsockopt(fds[i], SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
            // Zero means connected; another value is the reason this attempt failed, and the race
            // then closes its socket.
            err = so_error;
            return i;
        }
        return fds.size();
    }

    void close(SOCKET fd) { closesocket(fd); }

    std::string address(const addrinfo& a)
    {
        char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
        if (getnameinfo(a.ai_addr, static_cast<socklen_t>(a.ai_addrlen), host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return "?";
        return address_text(a.ai_family == AF_INET6, host, port);
    }
};

}  // namespace

// Follows the steps lookup, race, then options on the winner. On success the caller owns the
// record until net_close; on failure `why` is filled and no socket stays open.
NetSocket* net_connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, NetError& why)
{
    // Winsock has to be running before the lookup, as getaddrinfo is one of its calls too.
    if (!winsock_ready()) {
        why = {NetFault::other, "Winsock could not be started"};
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // On Windows the resolver's result is itself a Winsock error code, so error_text can word
        // it.
        why = {NetFault::unresolved, "the host does not resolve (" + error_text(rc) + ")"};
        return nullptr;
    }
    // Time spent on the lookup is not counted against the time-out.
    const auto deadline = quillan::Deadline::after(timeout);
    Connector connector;
    std::vector<AddressTried> tried;
    const SOCKET fd = connect_first<SOCKET>(found, deadline, connector, tried);
    freeaddrinfo(found);
    if (fd == INVALID_SOCKET) {
        // Both functions take the codes that the connector stored, its WSAETIMEDOUT for unanswered
        // addresses included.
        why = connect_failure(tried, fault_of, error_text);
        return nullptr;
    }
    const BOOL one = TRUE;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    auto* s = new NetSocket;
    s->fd = fd;
    return s;
}

// Alternates between offering bytes and waiting for room, and looks at the stop flag before each
// offer. Bytes taken before a stall or a loss are not reported, so the caller cannot tell how much
// went out.
NetSent net_send(NetSocket* s, std::span<const uint8_t> bytes, quillan::Deadline deadline, std::string& why)
{
    while (!bytes.empty()) {
        if (s->stopped.load()) {
            why = "the port was stopped";
            return NetSent::gone;
        }
        // send counts in int, so a large span goes in pieces: 100000 bytes are offered as 65536
        // first, then 34464 if all of those were taken.
        const int want = bytes.size() > 0x10000 ? 0x10000 : static_cast<int>(bytes.size());
        const int n = ::send(s->fd, reinterpret_cast<const char*>(bytes.data()), want, 0);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        const int err = WSAGetLastError();
        if (n == SOCKET_ERROR && err != WSAEWOULDBLOCK) {
            why = error_text(err);
            return NetSent::gone;
        }
        if (deadline.expired()) return NetSent::stalled;
        WSAPOLLFD p{s->fd, POLLWRNORM, 0};
        // The result is not needed: ready, timed out or failed, the next round's flag check and
        // send find out what happened.
        WSAPoll(&p, 1, poll_ms(deadline));
    }
    return NetSent::all;
}

// Takes what has come, up to 65536 bytes a call, and otherwise waits in short slices until data, a
// stop, a loss or the deadline ends the loop.
long net_receive(NetSocket* s, std::span<uint8_t> into, quillan::Deadline deadline, std::string& why)
{
    for (;;) {
        if (s->stopped.load()) {
            why = "the port was stopped";
            return -1;
        }
        const int want = into.size() > 0x10000 ? 0x10000 : static_cast<int>(into.size());
        const int n = ::recv(s->fd, reinterpret_cast<char*>(into.data()), want, 0);
        if (n > 0) return n;
        // Zero from recv is the server's orderly close, not a lack of data; that comes as
        // WSAEWOULDBLOCK.
        if (n == 0) {
            why = "the server closed the connection";
            return -1;
        }
        const int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            why = error_text(err);
            return -1;
        }
        // Checked only after an empty read, so an expired deadline still collects bytes that have
        // arrived.
        if (deadline.expired()) return 0;
        WSAPOLLFD p{s->fd, POLLRDNORM, 0};
        WSAPoll(&p, 1, poll_ms(deadline));
    }
}

void net_interrupt(NetSocket* s)
{
    // Set before the shutdown, so that a loop finding the connection shut at its next round
    // reports the stop. A wait in progress notices within about 50 ms.
    s->stopped.store(true);
    shutdown(s->fd, SD_BOTH);
}

// Call it once the threads using the connection have left their waits: they read both the socket
// and the flag from this record.
void net_close(NetSocket* s)
{
    closesocket(s->fd);
    delete s;
}

}  // namespace quillan::detail
