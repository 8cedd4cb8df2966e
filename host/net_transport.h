// Serial ports on other machines, behind a serial-to-network server:
// rfc2217://HOST:PORT speaks Telnet with the com-port option (the line is set
// and checked remotely), tcp://HOST:PORT is a raw byte pipe to a port whose
// line is already set.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "quillan/transport.h"

// How long the server may take to agree to the com-port option, and to
// answer the line settings.
constexpr std::chrono::milliseconds NET_NEGOTIATION_TIMEOUT{3000};

// Connects to the address a name gives (NET_CONNECT_TIMEOUT at most); open_failed
// with the one line that says why, invalid_argument for a malformed address.
quillan::Result<std::unique_ptr<quillan::Transport>> open_net_transport(std::string_view name);
