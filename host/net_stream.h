// tcp://HOST:PORT: a raw byte pipe to a serial port whose line is set on the
// server. Other transports (rfc2217://) stack on top of it.
#pragma once

#include <memory>
#include <string>

#include "host/net_socket.h"
#include "quillan/transport.h"

namespace quillan::detail {

// Takes the connected socket; the transport's name is `name`.
std::unique_ptr<Transport> net_stream(std::string name, NetSocket* socket);

}  // namespace quillan::detail
