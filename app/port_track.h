// One port's run as its events show it: the live row of a terminal table and
// the figures of the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "report/run_summary.h"
#include "quillan/events.h"

struct PortLive {
    const char* state = "waiting";
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    std::optional<std::chrono::steady_clock::time_point> first_block;  // when the first block moved
    std::chrono::steady_clock::time_point last_block{};
};

// Takes the event into the row and the outcome.
void track_event(const quillan::Event& event, PortLive& live, PortOutcome& outcome);
// The event's words when it tells that the operation failed.
std::optional<std::string> failure_of(const quillan::Event& event);
// Bytes per second over the blocks moved so far; 0 before the second block.
double block_rate(const PortLive& live);
