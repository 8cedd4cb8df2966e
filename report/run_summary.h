// What each board of a run with several ports came to, and the run's exit
// status from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct PortOutcome {
    std::string port;            // the port's base name, as its lines are prefixed
    std::string version_before;  // the first version the board showed; empty: none
    std::string version_after;   // the last one shown after it; empty: none
    uint64_t bytes = 0;          // written (-r) or read (-w)
    double seconds = 0;
    uint32_t retries = 0;        // requests repeated after a time-out
    uint8_t status = 3;          // the board's own exit status
    std::string failure;         // why it failed, when it did (status 3)
};

// The common status when every board ended the same way, else 3.
uint8_t combined_status(std::span<const uint8_t> statuses);
