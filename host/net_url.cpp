/*
 * Splits a network address into scheme, host and port by plain text checks, with no name lookup.
 * The scheme is matched exactly, in lower case, and the first part that does not fit ends the
 * parse with nothing.
 */
#include "host/net_url.h"

#include <cctype>

namespace quillan::detail {

namespace {

constexpr size_t HOST_MAX = 253;  // the longest DNS name

bool host_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }
bool ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

std::optional<uint16_t> parse_port(std::string_view text)
{
    // Five characters at most keep the sum within 32 bits; "00080" passes as 80, "000080" does
    // not.
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    return static_cast<uint16_t>(n);
}

}  // namespace

bool is_net_url(std::string_view name) { return name.find("://") != std::string_view::npos; }

std::optional<NetUrl> parse_net_url(std::string_view name)
{
    NetUrl url;
    const size_t sep = name.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = name.substr(0, sep);
    if (scheme == "rfc2217") url.scheme = NetScheme::rfc2217;
    else if (scheme == "tcp") url.scheme = NetScheme::tcp;
    else return std::nullopt;
    std::string_view rest = name.substr(sep + 3);
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
        for (const char c : host)
            if (!ipv6_char(c)) return std::nullopt;
        rest = rest.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        rest = rest.substr(1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1:4000"
        // leaves ":1:4000", which is no port number.
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
        for (const char c : host)
            if (!host_name_char(c)) return std::nullopt;
    }
    if (host.empty() || host.size() > HOST_MAX) return std::nullopt;
    const auto port = parse_port(rest);
    if (!port) return std::nullopt;
    url.host = std::string(host);
    url.port = *port;
    return url;
}

}  // namespace quillan::detail
