// The error of a port whose other end has gone, as every transport of the
// library gives it: the port and the reason as fields, and the one line
// that says so as its message.
#pragma once

#include <string>

#include "quillan/result.h"

namespace quillan::detail {

inline quillan::Error port_lost_error(const std::string& port, const std::string& reason)
{
    quillan::Error e = quillan::make_error(quillan::Errc::port_lost, "Lost the serial port " + port + ": " + reason);
    e.port = port;
    e.reason = reason;
    return e;
}

}  // namespace quillan::detail
