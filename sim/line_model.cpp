/*
 * Damages a byte stream using three countdowns: bits to the next flip, and bytes to the next loss
 * and the next insertion. line_model_init must run first to seed the generator and draw the
 * countdowns; line_model_pass then carries them from one call to the next, so splitting a stream
 * into chunks does not change the result. All draws share one generator, so changing their order
 * changes what a seed replays.
 */
#include "sim/line_model.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();

// splitmix64: small, fast, and the same sequence on every platform.
uint64_t next_random(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Trials before the next event of chance p: 0 means the very next one.
uint64_t draw_gap(uint64_t& state, double p)
{
    if (p <= 0) return NEVER;
    if (p >= 1) return 0;
    // u in (0, 1]: never log(0)
    const double u = static_cast<double>((next_random(state) >> 11) + 1) * 0x1.0p-53;
    // Inverts the geometric distribution: with p = 0.5 and u = 0.3 the ratio is about 1.74, so one
    // trial passes before the event.
    const double gap = std::floor(std::log(u) / std::log1p(-p));
    // The limit lies just under 2^64, beyond which the cast would be undefined.
    return gap >= 1.8e19 ? NEVER : static_cast<uint64_t>(gap);
}

}  // namespace

bool line_rates_quiet(const LineRates& rates) { return rates.ber <= 0 && rates.lose <= 0 && rates.extra <= 0; }

void line_model_init(LineModel& m, const LineRates& rates, uint64_t seed, uint64_t stream)
{
    m.rates = rates;
    // Stream 0 uses the seed unchanged; other streams start from a different state.
    m.rng = seed ^ (stream * 0xD1B54A32D192ED03ull);
    next_random(m.rng);
    m.bits_to_flip = draw_gap(m.rng, rates.ber);
    m.bytes_to_lose = draw_gap(m.rng, rates.lose);
    m.bytes_to_extra = draw_gap(m.rng, rates.extra);
}

LineDamage line_model_pass(LineModel& m, const uint8_t* bytes, size_t count, std::vector<uint8_t>& out)
{
    LineDamage d;
    for (size_t i = 0; i < count; ++i) {
        if (m.bytes_to_extra == 0) {
            out.push_back(static_cast<uint8_t>(next_random(m.rng)));
            ++d.added;
            m.bytes_to_extra = draw_gap(m.rng, m.rates.extra);
        } else if (m.bytes_to_extra != NEVER) {
            --m.bytes_to_extra;
        }
        const bool lost = m.bytes_to_lose == 0;
        if (lost) {
            ++d.lost;
            m.bytes_to_lose = draw_gap(m.rng, m.rates.lose);
        } else if (m.bytes_to_lose != NEVER) {
            --m.bytes_to_lose;
        }
        uint8_t b = bytes[i];
        // With bits_to_flip at 3, bit 3 flips; a gap of 2 then gives 3 + 1 + 2 = 6, so bit 6 flips
        // too. A count of 8 or more belongs to a later byte.
        while (m.bits_to_flip < 8) {  // a lost byte's bit errors go with it
            if (!lost) {
                b ^= static_cast<uint8_t>(1u << m.bits_to_flip);
                ++d.flipped;
            }
            const uint64_t gap = draw_gap(m.rng, m.rates.ber);
            // The margin of 8 keeps the sum from wrapping or landing on NEVER by accident.
            m.bits_to_flip = gap >= NEVER - 8 ? NEVER : m.bits_to_flip + 1 + gap;
        }
        if (m.bits_to_flip != NEVER) m.bits_to_flip -= 8;
        if (lost) continue;
        out.push_back(b);
    }
    return d;
}

bool line_parse_rate(const char* text, double& out)
{
    // strtod would itself accept a leading space or sign, so these are refused beforehand.
    if (!text || !*text || *text == ' ' || *text == '-' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (errno != 0 || *end != '\0' || !(v >= 0 && v < 1)) return false;
    out = v;
    return true;
}
