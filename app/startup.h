// Program entry, start-up and shutdown.
#pragma once

#include <optional>
#include <string>

#include "quillan/session.h"

struct RunOptions;
class EventStream;

class DirectConsole;

// Finds the port a selector names, and opens the session of a one-port run on it.
// With `events`, the session's events also go to the stream. A device that
// vanishes ends what the console shows of the run (DirectConsole::ended).
// `watch` sees every event of the session first.
std::optional<quillan::Session> open_run_session(const RunOptions& options, DirectConsole& console,
                                                  EventStream* events = nullptr, quillan::Reporter watch = {});
// What the run does, as the event stream's start line names it.
const char* operation_name(const RunOptions& options);
// The whole run: parse, start up, select the run, shut down. Returns the exit status.
int quillan_main(int argc, char** argv);
