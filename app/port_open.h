// Opening one port of a run: the port opened and configured, the settings
// line printed, and a session made on it; or the console told why not.
#pragma once

#include <optional>
#include <string>

#include "quillan/session.h"

struct RunOptions;
class ConsoleOut;

// Empty when the port could not be used (said on the console's standard error).
std::optional<quillan::Session> open_session(const std::string& name, const RunOptions& options, ConsoleOut& console,
                                             quillan::Reporter reporter);
