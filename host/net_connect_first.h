// What both socket backends do around their own connect: the addresses a
// name resolved to raced as RFC 8305 has it, and the one line that explains
// a failure. Included after the platform's socket headers (addrinfo).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "host/net_socket.h"
#include "quillan/deadline.h"

namespace quillan::detail {

// A new address is tried this long after the one before, unless that one
// failed first (RFC 8305's connection attempt delay): an address that takes
// no answer (a dual-stack host with a broken IPv6 route) costs this, not the
// whole connect time.
constexpr std::chrono::milliseconds NET_ATTEMPT_DELAY{250};

// An address tried and, when it did not connect, why (the backend's error code).
struct AddressTried {
    std::string address;  // "127.0.0.1:4000", "[::1]:4000"
    int err = 0;
};

// "127.0.0.1:4000", "[::1]:4000".
inline std::string address_text(bool ipv6, const char* host, const char* port)
{
    std::string text;
    if (ipv6) text += '[';
    text += host;
    if (ipv6) text += ']';
    text += ':';
    text += port;
    return text;
}

// The resolver's order with the families alternating from the first one on
// (RFC 8305, section 4).
inline std::vector<const addrinfo*> interleaved(const addrinfo* found)
{
    std::vector<const addrinfo*> first, other;
    for (const addrinfo* a = found; a; a = a->ai_next)
        (a->ai_family == found->ai_family ? first : other).push_back(a);
    std::vector<const addrinfo*> order;
    for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < other.size()) order.push_back(other[i]);
    }
    return order;
}

// The first address that connects before the deadline, or `b.invalid()`.
// Every attempt stays in flight until the deadline or its failure; each
// address gets its chance. `tried` names every address started, with the
// error of those that did not connect (b.timed_out() for those still waiting
// at the deadline). The backend `b` gives:
//   Socket start(const addrinfo&, int& err): a non-blocking connect begun,
//     or b.invalid() with the error; err 0 when it connected at once;
//   size_t wait(const std::vector<Socket>&, Deadline, int& err): the index of
//     an attempt that ended (err 0: connected), or the count at the deadline;
//   void close(Socket); std::string address(const addrinfo&).
template <class Socket, class Backend>
Socket connect_first(const addrinfo* found, quillan::Deadline deadline, Backend& b, std::vector<AddressTried>& tried)
{
    using Clock = std::chrono::steady_clock;
    const std::vector<const addrinfo*> order = interleaved(found);
    std::vector<Socket> flying;
    std::vector<size_t> flying_tried;  // each one's entry in `tried`
    const auto won = [&](Socket s) {
        for (Socket other : flying)
            if (other != s) b.close(other);
        return s;
    };
    size_t next = 0;
    auto next_start = Clock::now();
    while (!deadline.expired()) {
        if (next < order.size() && (flying.empty() || Clock::now() >= next_start)) {
            int err = 0;
            const Socket s = b.start(*order[next], err);
            tried.push_back({b.address(*order[next]), err});
            ++next;
            next_start = Clock::now() + NET_ATTEMPT_DELAY;
            if (s == b.invalid()) continue;
            if (err == 0) {
                tried.back().err = 0;
                return won(s);
            }
            flying.push_back(s);
            flying_tried.push_back(tried.size() - 1);
            continue;
        }
        if (flying.empty()) break;
        const auto until = next < order.size() ? std::min(next_start, deadline.at()) : deadline.at();
        int err = 0;
        const size_t i = b.wait(flying, quillan::Deadline::after(until - Clock::now()), err);
        if (i >= flying.size()) continue;
        tried[flying_tried[i]].err = err;
        if (err == 0) return won(flying[i]);
        b.close(flying[i]);
        flying.erase(flying.begin() + static_cast<long>(i));
        flying_tried.erase(flying_tried.begin() + static_cast<long>(i));
        next_start = Clock::now();  // a failed attempt hands over at once
    }
    for (size_t i = 0; i < flying.size(); ++i) {
        tried[flying_tried[i]].err = b.timed_out();
        b.close(flying[i]);
    }
    return b.invalid();
}

inline std::string connect_failure_text(NetFault fault, std::string system_text)
{
    switch (fault) {
    case NetFault::refused: return "connection refused";
    case NetFault::timed_out: return "no answer within " + std::to_string(NET_CONNECT_TIMEOUT.count() / 1000) + " s";
    default: return system_text;
    }
}

// The failure of a connect: with one address, why it failed; with several,
// each address and why, in the order they were tried. `fault_of` and `text_of`
// turn a backend's error code into a fault and a phrase.
template <class FaultOf, class TextOf>
NetError connect_failure(const std::vector<AddressTried>& tried, FaultOf fault_of, TextOf text_of)
{
    if (tried.empty()) return {NetFault::other, "the host resolves to no address"};
    const auto phrase = [&](const AddressTried& t) { return connect_failure_text(fault_of(t.err), text_of(t.err)); };
    if (tried.size() == 1) return {fault_of(tried[0].err), phrase(tried[0])};
    // The most telling fault for the whole: a refusal says more than a time-out.
    NetFault fault = fault_of(tried[0].err);
    std::string text;
    for (const AddressTried& t : tried) {
        if (fault == NetFault::timed_out) fault = fault_of(t.err);
        if (fault_of(t.err) == NetFault::refused) fault = NetFault::refused;
        text += (text.empty() ? "" : "; ") + t.address + ": " + phrase(t);
    }
    return {fault, text};
}

}  // namespace quillan::detail
