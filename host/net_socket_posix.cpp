// BSD-sockets backend of the network connection.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "host/net_connect_first.h"
#include "host/net_socket.h"

namespace quillan::detail {

// The descriptor stays non-blocking for its whole life: send and recv return at once, and the
// waiting is done in poll, which a deadline or an interrupt can end.
struct NetSocket {
    int fd = -1;
    // Set once and not cleared again: an interrupted connection cannot be used further, only
    // closed.
    std::atomic<bool> stopped{false};
};

namespace {

// The time left as poll wants it: -1 waits without limit, 0 only looks, and a long wait is cut to
// 1000000 ms to fit an int.
int poll_ms(quillan::Deadline deadline)
{
    const auto left = deadline.remaining();
    if (deadline.is_never()) return -1;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

NetFault fault_of(int err)
{
    switch (err) {
    case ECONNREFUSED: return NetFault::refused;
    case ETIMEDOUT: return NetFault::timed_out;
    case ENETUNREACH:
    case EHOSTUNREACH: return NetFault::unreachable;
    default: return NetFault::other;
    }
}

// The connect race's side of this platform (host/net_connect_first.h).
struct Connector {
    static int invalid() { return -1; }
    static int timed_out() { return ETIMEDOUT; }

    // Begins one attempt without waiting for it. A valid descriptor with EINPROGRESS is still in
    // flight, one with 0 is connected, and -1 leaves the reason in `err`.
    int start(const addrinfo& a, int& err)
    {
        const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
        if (fd < 0) {
            err = errno;
            return -1;
        }
        // The error is taken before the close below, which may change errno.
        err = ::connect(fd, a.ai_addr, a.ai_addrlen) == 0 ? 0 : errno;
        if (err == 0 || err == EINPROGRESS) return fd;
        ::close(fd);
        return -1;
    }

    // Reports one ended attempt a call. If several ended together, the lowest index comes first
    // and the others are still ready at the next call.
    size_t wait(const std::vector<int>& fds, quillan::Deadline deadline, int& err)
    {
        std::vector<pollfd> p;
        for (const int fd : fds) p.push_back({fd, POLLOUT, 0});
        int n;
        // The time-out is worked out anew on each round, so a stream of signals cannot stretch the
        // wait past the deadline.
        while ((n = ::poll(p.data(), p.size(), poll_ms(deadline))) < 0 && errno == EINTR) {}
        if (n <= 0) return fds.size();
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            // Writable only means that the connect is over; SO_ERROR tells how, with 0 for
            // success.
            socklen_t len = sizeof err;
            if (::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            return i;
        }
        return fds.size();
    }

    void close(int fd) { ::close(fd); }

    std::string address(const addrinfo& a)
    {
        char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
        // Numeric forms only, so that building the text for a message never waits on a name
        // server.
        if (::getnameinfo(a.ai_addr, a.ai_addrlen, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return "?";
        return address_text(a.ai_family == AF_INET6, host, port);
    }
};

// A server that leaves Nagle on holds the rest of a reply until its first
// part is acknowledged, and a delayed acknowledgement costs 40 ms a request:
// acknowledged at once, the rest follows at once. The kernel clears the flag
// as it goes, so it is set after each read.
void ack_at_once(int fd)
{
#ifdef TCP_QUICKACK
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)fd;
#endif
}

}  // namespace

// Resolves the name, races its addresses and wraps the winner in a record that the caller owns and
// gives back through net_close.
NetSocket* net_connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, NetError& why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type asked for, the resolver does not list an address again for each of the
    // others.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        why = {NetFault::unresolved, std::string("the host does not resolve (") + ::gai_strerror(rc) + ")"};
        return nullptr;
    }
    // The clock starts after the lookup, so the time-out covers the connects alone.
    const auto deadline = quillan::Deadline::after(timeout);
    Connector connector;
    std::vector<AddressTried> tried;
    // `tried` holds its own copies of the address texts, so the resolver's list can be freed
    // before the failure is put into words.
    const int fd = connect_first<int>(found, deadline, connector, tried);
    ::freeaddrinfo(found);
    if (fd < 0) {
        why = connect_failure(tried, fault_of, [](int err) { return std::string(std::strerror(err)); });
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* s = new NetSocket;
    s->fd = fd;
    return s;
}

// Offers the bytes first and waits only when the kernel's buffer is full. The deadline is looked
// at after a refused send, so even an expired one allows an attempt. After stalled or gone, part
// of the bytes may already have been sent.
NetSent net_send(NetSocket* s, std::span<const uint8_t> bytes, quillan::Deadline deadline, std::string& why)
{
    while (!bytes.empty()) {
        if (s->stopped.load()) {
            why = "the port was stopped";
            return NetSent::gone;
        }
        // Without MSG_NOSIGNAL, a send on a connection the server has dropped would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(s->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // The kernel may take only a part: of 10 bytes with 4 taken, the next round offers the
            // remaining 6.
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            why = std::strerror(errno);
            return NetSent::gone;
        }
        if (deadline.expired()) return NetSent::stalled;
        // An interrupt's shutdown wakes the poll.
        pollfd p{s->fd, POLLOUT, 0};
        ::poll(&p, 1, poll_ms(deadline));
    }
    return NetSent::all;
}

// Reads before it looks at the deadline, so bytes that are already there are taken even when the
// time is up. It returns with the first bytes that come and does not wait to fill `into`.
long net_receive(NetSocket* s, std::span<uint8_t> into, quillan::Deadline deadline, std::string& why)
{
    for (;;) {
        if (s->stopped.load()) {
            why = "the port was stopped";
            return -1;
        }
        const ssize_t n = ::recv(s->fd, into.data(), into.size(), 0);
        if (n > 0) {
            ack_at_once(s->fd);
            return static_cast<long>(n);
        }
        if (n == 0) {
            why = "the server closed the connection";
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why = std::strerror(errno);
            return -1;
        }
        if (deadline.expired()) return 0;
        pollfd p{s->fd, POLLIN, 0};
        // Anything but a time-out goes back to recv, which tells data, a closed connection and an
        // error apart.
        if (::poll(&p, 1, poll_ms(deadline)) == 0) return 0;
    }
}

void net_interrupt(NetSocket* s)
{
    // The flag goes first: a thread woken by the shutdown then finds it set and reports a stop,
    // not a connection closed by the server.
    s->stopped.store(true);
    // Wakes a poll in another thread; shutdown is async-signal-safe.
    ::shutdown(s->fd, SHUT_RDWR);
}

// Frees the record too, so no other thread may still be waiting on it or about to interrupt it.
void net_close(NetSocket* s)
{
    ::close(s->fd);
    delete s;
}

}  // namespace quillan::detail
