// The board's event log: one flushed line per request received, reply sent,
// frame dropped and state the board came up in; times in microseconds since start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "link/frame.h"
#include "sim/board.h"
#include "sim/line_model.h"

using namespace quillan::detail;  // the library's internals, which these are written against

struct EventLog {
    std::FILE* file = nullptr;
};

bool log_open(EventLog& log, const std::string& path);
void log_close(EventLog& log);

void log_rx(EventLog& log, uint64_t t_us, const FrameBuffer& request);
// `faults` is a comma-separated list of fault names, or empty.
void log_tx(EventLog& log, uint64_t t_us, RequestKind kind, const FrameBuffer& reply, const std::string& faults);
void log_drop(EventLog& log, uint64_t t_us, const char* reason);
void log_state(EventLog& log, uint64_t t_us, BoardState state);
// The noisy line's settings, once at start.
void log_line_settings(EventLog& log, uint64_t t_us, const LineRates& rates, uint64_t seed);
// Damage the line did to a frame: `direction` "rx" for what the board
// received, "tx" for what it sent.
void log_noise(EventLog& log, uint64_t t_us, const char* direction, const LineDamage& damage);
