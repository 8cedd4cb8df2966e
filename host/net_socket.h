// A TCP connection to a remote serial port's server: connected within a
// bounded time, Nagle off (every frame is one small write awaiting a reply),
// waits in the kernel. One interface; the backend (BSD sockets or Winsock) is
// chosen at build time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "quillan/deadline.h"

namespace quillan::detail {

struct NetSocket;  // backend record: the socket and its stop flag

// How long a connect may take, over all the addresses a name resolves to.
constexpr std::chrono::milliseconds NET_CONNECT_TIMEOUT{5000};

enum class NetFault : uint8_t {
    unresolved,   // the name does not resolve
    refused,      // nothing listens there
    timed_out,    // no answer within NET_CONNECT_TIMEOUT
    unreachable,  // no route to the host or network
    other,        // `text` tells
};
struct NetError {
    NetFault fault = NetFault::other;
    std::string text;  // a phrase for the one line that explains it
};

// Connects to host:port (names resolve to IPv4 and IPv6 addresses, tried in
// turn); nullptr with the cause in `why`.
NetSocket* net_connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, NetError& why);
enum class NetSent : uint8_t { all, stalled, gone };
// Sends every byte by the deadline: stalled when the server has not taken
// them all by then, gone (with `why`) when the connection has gone or was
// interrupted, which ends the wait.
NetSent net_send(NetSocket* s, std::span<const uint8_t> bytes, quillan::Deadline deadline, std::string& why);
// Waits until bytes have come or the deadline passes, then takes what is
// there: the count (0: nothing by then), or -1 (with `why`) once the
// connection is gone.
long net_receive(NetSocket* s, std::span<uint8_t> into, quillan::Deadline deadline, std::string& why);
// From any thread or a signal handler: waits in progress end, later calls
// fail as for a lost connection. Async-signal-safe.
void net_interrupt(NetSocket* s);
void net_close(NetSocket* s);

}  // namespace quillan::detail
