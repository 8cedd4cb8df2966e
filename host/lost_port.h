// The errors of a port whose other end has gone, or takes nothing, as every transport of the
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

// A write that the port did not take by its deadline: its output is held.
inline quillan::Error write_stalled_error(const std::string& port)
{
    quillan::Error e = quillan::make_error(quillan::Errc::write_stalled,
                                           "Could not write to " + port + ": the port took no more bytes within the "
                                           "time-out (its output is held by flow control, or the device stopped reading)");
    e.port = port;
    return e;
}

}  // namespace quillan::detail
