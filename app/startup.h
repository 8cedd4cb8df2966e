// Program entry, start-up and shutdown.
#pragma once

#include <optional>

#include "quillan/session.h"

struct RunOptions;

// Prints the banner, opens and configures the port and makes the session
// of the run on it; empty when the port could not be used (said on stderr).
std::optional<quillan::Session> init_local_system(const RunOptions& options);
// The whole run: parse, start up, select the run, shut down. Returns the exit status.
int quillan_main(int argc, char** argv);
