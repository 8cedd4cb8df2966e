#pragma once

#include <cstdint>

struct Link;
struct RunOptions;

// Runs the one operation of the run over the link and returns the exit status.
uint8_t select_run(Link& link, const RunOptions& options);
