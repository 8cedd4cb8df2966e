// The line that explains a failed open, from what the diagnosis gathered.
#include "quillan/open_failure.h"

#include <cstdio>

#include "host/open_diagnosis.h"

namespace quillan::detail {

namespace {

// Reverses the mapping in Port::open, so the diagnosis sees the fault and system code of the
// original failure. Any other code becomes OTHER, which text_of answers with the system's own
// words.
OpenError open_error_of(const quillan::Error& e)
{
    OpenError why;
    why.code = e.system_error;
    switch (e.code) {
    case quillan::Errc::port_not_found: why.fault = OpenFault::NOT_FOUND; break;
    case quillan::Errc::port_permission: why.fault = OpenFault::PERMISSION; break;
    case quillan::Errc::port_in_use: why.fault = OpenFault::IN_USE; break;
    case quillan::Errc::port_not_serial: why.fault = OpenFault::NOT_SERIAL; break;
    default: why.fault = OpenFault::OTHER; break;
    }
    return why;
}

std::string joined_paths(const std::vector<quillan::PortInfo>& ports)
{
    std::string text;
    for (const quillan::PortInfo& p : ports) text += (text.empty() ? "" : ", ") + p.path;
    return text;
}

std::string text_of(const OpenDiagnosis& d)
{
    switch (d.fault) {
    case OpenFault::NOT_FOUND:
        if (d.ports.empty()) return "No such port, and no serial port is present";
        return "No such port; the serial ports present: " + joined_paths(d.ports);
    case OpenFault::PERMISSION: {
        // The group stays empty when the diagnosis could not read the device's owner and mode.
        if (d.group.empty()) return "Permission denied";
        // The order matters: a user not listed in the group must join it first, while one already
        // listed only needs a session that carries the membership.
        if (d.group_grants && !d.user_listed)
            return "Permission denied: the port belongs to group " + d.group + "; join it with: sudo usermod -aG " +
                   d.group + " " + d.user + " (then log in again)";
        if (d.group_grants)
            return "Permission denied: the port belongs to group " + d.group +
                   ", which this session has not joined yet; log in again, or run: newgrp " + d.group;
        // Reached when the group lacks read or write access, so joining it would not help. The
        // mode prints as four octal digits, such as 0600.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", d.mode);
        return "Permission denied: owner " + d.owner + ", group " + d.group + ", mode " + mode;
    }
    case OpenFault::IN_USE: {
        // Holders can be empty although the port is in use, since only the processes that could be
        // seen are gathered.
        if (d.holders.empty()) return "The port is in use by another program";
        std::string text = d.holders.size() == 1 ? "The port is in use by process " : "The port is in use by processes ";
        for (size_t i = 0; i < d.holders.size(); ++i)
            text += (i ? ", " : "") + std::to_string(d.holders[i].pid) + " (" + d.holders[i].name + ")";
        return text;
    }
    case OpenFault::NOT_SERIAL: return "Not a serial port";
    default: return d.system_text;
    }
}

}  // namespace

}  // namespace quillan::detail

// Expects an error from Port::open, whose message is the bare device path; the diagnosis examines
// the device again now, not as it was when the open failed.
std::string quillan::open_failure_reason(const Error& error)
{
    using namespace quillan::detail;
    return text_of(diagnose_open_failure(error.message, open_error_of(error)));
}
