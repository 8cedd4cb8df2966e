// The system's words for an errno value, safe on any thread (several ports
// run at once, each on its own).
#pragma once

#include <string>

std::string errno_text(int code);
