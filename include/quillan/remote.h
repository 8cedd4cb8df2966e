// Serial ports on other machines, behind a serial-to-network server such as
// ser2net: rfc2217://HOST:PORT (Telnet with the com port option: the rate and
// line settings are set on the remote port and checked) or tcp://HOST:PORT
// (a raw byte pipe to a port whose line is set on the server). HOST is a
// name, an IPv4 address or an IPv6 address in brackets. open_transport()
// opens them like any port name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "quillan/export.h"
#include "quillan/result.h"
#include "quillan/transport.h"

namespace QUILLAN_API quillan {

// The longest a connect may take, over all the addresses a name resolves to.
constexpr std::chrono::milliseconds remote_connect_timeout{5000};
// The longest an RFC 2217 server may take to answer the com port option or
// the line settings.
constexpr std::chrono::milliseconds remote_answer_timeout{3000};

// Stacks Telnet with the com port option (RFC 2217) over a byte stream
// (open_transport does it over TCP for rfc2217://) and negotiates: the
// server must take the option and binary transmission both ways. The
// result sets and checks the remote line in configure(); its name is the
// stream's.
Result<std::unique_ptr<Transport>> rfc2217_over(std::unique_ptr<Transport> stream);

// Whether a port name is a network address (it has a SCHEME://).
bool is_remote_port(const std::string& name);
// For a network address that is none of the forms: invalid_argument with a
// message that names them.
Result<void> check_remote_port(const std::string& name);

}  // namespace quillan
