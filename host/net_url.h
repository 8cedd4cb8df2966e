// Network addresses of remote serial ports, as the user writes them:
// rfc2217://HOST:PORT (a Telnet com-port server) or tcp://HOST:PORT (a raw
// byte pipe), HOST a name, an IPv4 address or a bracketed IPv6 address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::detail {

enum class NetScheme : uint8_t { rfc2217, tcp };

struct NetUrl {
    NetScheme scheme = NetScheme::tcp;
    std::string host;  // without the brackets of an IPv6 address
    uint16_t port = 0;
};

// The forms, for the diagnostic that rejects a malformed one.
constexpr const char* NET_URL_FORMS = "rfc2217://HOST:PORT or tcp://HOST:PORT (an IPv6 HOST in brackets: [::1])";

// Whether a port name is meant as a network address (it has a scheme).
bool is_net_url(std::string_view name);
// The address, or nothing when the name is not one of the forms.
std::optional<NetUrl> parse_net_url(std::string_view name);

}  // namespace quillan::detail
