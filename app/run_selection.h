#pragma once

#include <cstdint>

#include "quillan/image.h"
#include "quillan/session.h"

struct RunOptions;
class ConsoleOut;

// Runs the one operation of the run in the session and returns the exit
// status. An update sends `image`, loaded before the port was opened.
uint8_t run_operation(quillan::Session& session, const RunOptions& options, const quillan::Image* image,
                   ConsoleOut& console);
