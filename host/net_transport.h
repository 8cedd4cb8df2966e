// Serial ports on other machines, behind a serial-to-network server:
// tcp://HOST:PORT is a raw byte pipe to a port whose line is already set,
// rfc2217://HOST:PORT the Telnet filter with the com-port option (the line
// is set and checked remotely) over that pipe.
#pragma once

#include <memory>
#include <string_view>

#include "quillan/transport.h"

namespace quillan::detail {

// Connects to the address a name gives (NET_CONNECT_TIMEOUT at most); open_failed
// with the one line that says why, invalid_argument for a malformed address.
Result<std::unique_ptr<Transport>> open_net_transport(std::string_view name);

}  // namespace quillan::detail
