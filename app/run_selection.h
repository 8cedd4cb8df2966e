#pragma once

#include <cstdint>

#include "quillan/session.h"

struct RunOptions;
class ConsoleOut;

// Runs the one operation of the run in the session and returns the exit status.
uint8_t select_run(quillan::Session& session, const RunOptions& options, ConsoleOut& console);
