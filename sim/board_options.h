// The simulated board's options, as its command line gives them (and the
// page's simulated port hands them over in the same words).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/line_model.h"

struct BoardSettings {
    BoardConfig board;
    std::string link;
    std::string device;
    uint32_t baud = 0;
    uint32_t reboot_ms = 100;
    uint32_t program_us = 0;
    uint32_t packet_ms = 0;  // with a rate: replies handed over in packets this far apart
    std::string flash_file;
    std::string log_file;
    std::vector<std::pair<uint32_t, uint8_t>> stuck;
    LineRates noise;
    uint64_t seed = 0;
    bool seed_given = false;
};


// 0: run; 1: the options are rejected (why on stderr); -1: help was printed.
int board_parse_options(int argc, char** argv, BoardSettings& s);
