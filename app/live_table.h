// The live table of a run with several ports on a terminal, redrawn in
// place, with any error lines written above it. A line of counts heads it;
// when every board's row does not fit the terminal, only the boards still
// at work are listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/console.h"

struct TableRow {
    std::string port;
    const char* state = "";
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    double rate = 0;  // bytes per second
    uint32_t retries = 0;
    bool finished = false;
    bool failed = false;
};

class LiveTable {
public:
    explicit LiveTable(TerminalSize size) : size_(size) {}
    // The terminal text that puts `above` over the last drawing and the rows below it.
    std::string frame(const std::vector<std::string>& above, const std::vector<TableRow>& rows);

private:
    TerminalSize size_;
    size_t drawn_ = 0;  // lines of the last drawing
};
