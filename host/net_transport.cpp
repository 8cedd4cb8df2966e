/*
 * Turns a network address into an open transport: parse, connect, wrap the socket in a raw stream,
 * and for rfc2217 stack the Telnet layer on that stream.
 */
#include "host/net_transport.h"

#include <string>

#include "host/net_socket.h"
#include "host/net_stream.h"
#include "host/net_url.h"
#include "quillan/remote.h"

namespace quillan::detail {

Result<std::unique_ptr<Transport>> open_net_transport(std::string_view name)
{
    const auto url = parse_net_url(name);
    // The parser gives no reason, so the error comes from check_remote_port, which has to reject
    // this name too.
    if (!url) return check_remote_port(std::string(name)).error();
    NetError why;
    NetSocket* s = net_connect(url->host, url->port, NET_CONNECT_TIMEOUT, why);
    if (!s) return make_error(Errc::open_failed, "Could not connect to " + std::string(name) + ": " + why.text);
    auto stream = net_stream(std::string(name), s);
    if (url->scheme == NetScheme::rfc2217) return rfc2217_over(std::move(stream));
    return stream;
}

}  // namespace quillan::detail
