// What stands behind a port that could not be opened, gathered as plain data
// for the line that explains it (one platform file each).
#pragma once

#include <string>
#include <vector>

#include "quillan/ports.h"
#include "host/serial.h"

namespace quillan::detail {

struct PortHolder {
    int pid = 0;
    std::string name;  // the process's command name
};

struct OpenDiagnosis {
    OpenFault fault = OpenFault::NONE;
    std::string system_text;        // the system's words for the error
    std::vector<quillan::PortInfo> ports;    // NOT_FOUND: the ports present
    // PERMISSION: the device's owner, group and mode, and the user's standing.
    std::string owner;
    std::string group;
    unsigned mode = 0;              // permission bits
    bool group_grants = false;      // the group may read and write
    bool user_listed = false;       // the user database puts the user in the group
    std::string user;
    std::vector<PortHolder> holders;  // IN_USE: those that could be seen, by pid
};

OpenDiagnosis diagnose_open_failure(const std::string& path, const OpenError& error);

// Linux: the processes holding a lock on, or else an open descriptor of, the
// device at `path` under the proc tree at `proc_root`; this process left out.
std::vector<PortHolder> port_holders(const std::string& path, const std::string& proc_root);

}  // namespace quillan::detail
