// What both socket backends do around their own connect: the addresses a
// name resolved to tried in turn, and the one line that explains a failure.
// Included after the platform's socket headers (addrinfo).
#pragma once

#include <string>

#include "host/net_socket.h"
#include "quillan/deadline.h"

// The first address that connects before the deadline, or `invalid` with the
// most telling failure in `err`: a refusal says more than a time-out.
// connect_one(address, deadline, err) is the backend's.
template <class Socket, class Connect>
Socket connect_first(const addrinfo* found, quillan::Deadline deadline, Socket invalid, int timed_out, int refused,
                     int& err, Connect connect_one)
{
    Socket fd = invalid;
    err = timed_out;
    for (const addrinfo* a = found; a && fd == invalid && !deadline.expired(); a = a->ai_next) {
        int this_err = 0;
        fd = connect_one(*a, deadline, this_err);
        if (fd == invalid && (err == timed_out || this_err == refused)) err = this_err;
    }
    return fd;
}

inline std::string connect_failure_text(NetFault fault, std::string system_text)
{
    switch (fault) {
    case NetFault::refused: return "connection refused";
    case NetFault::timed_out: return "no answer within " + std::to_string(NET_CONNECT_TIMEOUT.count() / 1000) + " s";
    default: return system_text;
    }
}
