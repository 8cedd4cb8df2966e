// Program entry, start-up and shutdown.
#pragma once

#include <optional>

#include "quillan/session.h"

struct RunOptions;
class EventStream;

// Prints the banner, opens and configures the port and makes the session
// of the run on it; empty when the port could not be used (said on stderr).
// With `events`, the session's events also go to the stream.
std::optional<quillan::Session> init_local_system(const RunOptions& options, EventStream* events = nullptr);
// What the run does, as the event stream's start line names it.
const char* operation_name(const RunOptions& options);
// The whole run: parse, start up, select the run, shut down. Returns the exit status.
int quillan_main(int argc, char** argv);
