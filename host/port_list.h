// The port listing's platform side, open to its tests.
#pragma once

#include <string>
#include <vector>

#include "quillan/ports.h"

namespace quillan {

// Linux: the ports that `sys_root` (normally /sys) shows under class/tty,
// with paths under `dev_dir` (normally /dev). Ports with no device behind
// them (virtual consoles, ptys, 8250 slots without a UART) are left out.
std::vector<PortInfo> list_ports_in_sysfs(const std::string& sys_root, const std::string& dev_dir);

}  // namespace quillan
