// The system's words for an errno value, safe on any thread (several ports
// run at once, each on its own).
#pragma once

#include <string>

namespace quillan::detail {

std::string errno_text(int code);

}  // namespace quillan::detail
