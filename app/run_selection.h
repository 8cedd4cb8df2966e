#pragma once

#include <cstdint>
#include <vector>

#include "quillan/image.h"
#include "quillan/session.h"

struct RunOptions;
class ConsoleOut;

// Runs the one operation of the run in the session and returns the exit
// status. An update sends `image`, loaded before the port was opened. With
// --board-id, what the board's identity area holds lands in `board_id`.
uint8_t run_operation(quillan::Session& session, const RunOptions& options, const quillan::Image* image,
                      ConsoleOut& console, std::vector<uint8_t>* board_id = nullptr);
