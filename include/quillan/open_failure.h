// Why a port could not be opened, and what helps, in one line for a person:
// the ports present for a name that does not exist, the group to join for a
// port the user may not open, the processes holding a port in use.
#pragma once

#include <string>

#include "quillan/export.h"
#include "quillan/result.h"

namespace QUILLAN_API quillan {

// For an error of Port::open (its message the path that was tried); looks at
// the system now, so it is best asked at once.
std::string open_failure_reason(const Error& error);

}  // namespace quillan
