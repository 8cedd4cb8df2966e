// The live table of a run with several ports on a terminal: one row per port,
// redrawn in place, with any error lines written above it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TableRow {
    std::string port;
    const char* state;
    uint64_t bytes_done;
    uint64_t bytes_total;
    double rate;  // bytes per second
    uint32_t retries;
};

class LiveTable {
public:
    explicit LiveTable(unsigned columns) : columns_(columns) {}
    // The terminal text that puts `above` over the last drawing and the rows below it.
    std::string frame(const std::vector<std::string>& above, const std::vector<TableRow>& rows);

private:
    unsigned columns_;
    size_t drawn_ = 0;  // lines of the last drawing
};
