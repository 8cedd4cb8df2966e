// One port's outcome in a run over several ports: the summary table's row
// and the event stream's summary entry.
#pragma once

#include <cstdint>
#include <string>

struct RunSummaryRow {
    std::string port, version_before, version_after, message;
    uint64_t bytes = 0;
    double seconds = 0;
    uint32_t retries = 0;
    int status = 0;
};
