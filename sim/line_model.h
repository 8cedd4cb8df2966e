// A noisy serial line, one direction of it: random bit errors, lost bytes and
// bytes that appear from nowhere, each at a rate, from a seeded generator so
// that a run can be replayed. The board and the tests' null-modem relay both
// put it between the ends of their lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct LineRates {
    double ber = 0;    // chance that a data bit arrives flipped
    double lose = 0;   // chance that a byte never arrives
    double extra = 0;  // chance that a random byte arrives ahead of a byte sent
};

struct LineDamage {
    uint32_t flipped = 0;  // bits
    uint32_t lost = 0;     // bytes
    uint32_t added = 0;    // bytes
    bool any() const { return flipped || lost || added; }
};

// Each event is drawn as the distance to the next one (geometric), so a clean
// stretch costs one counter step a byte.
struct LineModel {
    LineRates rates;
    uint64_t rng = 0;
    uint64_t bits_to_flip = 0;
    uint64_t bytes_to_lose = 0;
    uint64_t bytes_to_extra = 0;
};

bool line_rates_quiet(const LineRates& rates);
// `stream` tells apart the directions of one line that share a seed.
void line_model_init(LineModel& m, const LineRates& rates, uint64_t seed, uint64_t stream);
// Carries `count` bytes over the line, appending what arrives to `out`.
LineDamage line_model_pass(LineModel& m, const uint8_t* bytes, size_t count, std::vector<uint8_t>& out);
// A rate as an option gives it: a decimal or 1e-5 form in [0, 1); false otherwise.
bool line_parse_rate(const char* text, double& out);
