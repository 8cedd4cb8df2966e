// The noisy line on its own: replayable from its seed, and damaging at the
// rates it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sim/line_model.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n, uint32_t seed)
{
    // The standard fixes what mt19937 yields for a given seed, so the input is the same on every
    // run. Each byte is the low eight bits of one draw.
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

// Passes `in` in pieces of varying size, as reads and writes cut a stream.
Bytes pass(const LineRates& rates, uint64_t seed, uint64_t stream, const Bytes& in, LineDamage* total = nullptr)
{
    LineModel m;
    line_model_init(m, rates, seed, stream);
    Bytes out;
    LineDamage sum;
    // One model and one `out` serve all the pieces, so the model's state carries over each cut.
    // The pieces run 1, 14, 27 and so on up to 105, then 21. `at` moves on by the old piece before
    // the next size is worked out, and min() trims the last piece to what is left.
    for (size_t at = 0, piece = 1; at < in.size(); at += piece, piece = piece % 97 + 13) {
        const size_t n = std::min(piece, in.size() - at);
        const LineDamage d = line_model_pass(m, in.data() + at, n, out);
        sum.flipped += d.flipped;
        sum.lost += d.lost;
        sum.added += d.added;
    }
    if (total) *total = sum;
    return out;
}

TEST(LineModel, TheSameSeedDamagesTheSameBytes)
{
    // Over 200000 bytes these rates mean about 1600 flipped bits, 200 lost bytes and 200 added
    // ones, so two runs with unrelated draws have no real chance of matching.
    const LineRates rates{1e-3, 1e-3, 1e-3};
    const Bytes in = random_bytes(200000, 1);
    LineDamage d1, d2;
    const Bytes first = pass(rates, 42, 0, in, &d1);
    const Bytes second = pass(rates, 42, 0, in, &d2);
    EXPECT_EQ(first, second);
    EXPECT_EQ(d1.flipped, d2.flipped);
    EXPECT_EQ(d1.lost, d2.lost);
    EXPECT_EQ(d1.added, d2.added);
    EXPECT_NE(first, in);
    // Another seed, or the other direction of the same line, draws other events.
    EXPECT_NE(pass(rates, 43, 0, in), first);
    EXPECT_NE(pass(rates, 42, 1, in), first);
}

TEST(LineModel, AQuietLineDeliversEveryByte)
{
    const Bytes in = random_bytes(100000, 2);
    LineDamage d;
    EXPECT_EQ(pass(LineRates{}, 7, 0, in, &d), in);
    EXPECT_FALSE(d.any());
    EXPECT_TRUE(line_rates_quiet(LineRates{}));
    // One non-zero rate, however small, is enough to make a line count as not quiet.
    EXPECT_FALSE(line_rates_quiet(LineRates{0, 0, 1e-9}));
}

int popcount8(uint8_t b) { return __builtin_popcount(b); }

// Counts within five standard deviations of a Poisson count; the bytes that
// arrive bear out what the damage report says.
struct RateCase {
    const char* name;
    LineRates rates;
};

class LineRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(LineRate, IsKeptOverALongStream)
{
    const LineRates r = GetParam().rates;
    const size_t n = 4000000;
    const Bytes in = random_bytes(n, 3);
    LineDamage d;
    const Bytes out = pass(r, 2024, 0, in, &d);

    // The variance of a Poisson count equals its mean, hence the square root. LostBytes expects
    // 4000, so 5 * 63.2 + 1 allows about 317 either way. The + 1 leaves a little room where the
    // expected count is 0.
    auto within = [](double count, double expected) {
        return std::fabs(count - expected) <= 5 * std::sqrt(expected) + 1;
    };
    EXPECT_TRUE(within(d.flipped, r.ber * 8 * n)) << d.flipped << " flipped bits";
    EXPECT_TRUE(within(d.lost, r.lose * n)) << d.lost << " lost bytes";
    EXPECT_TRUE(within(d.added, r.extra * n)) << d.added << " added bytes";
    EXPECT_EQ(out.size(), n - d.lost + d.added);
    // A lost or added byte shifts everything behind it, so comparing by index only works with both
    // rates at 0. Equality here also means that no bit was reported as flipped twice.
    if (r.lose == 0 && r.extra == 0) {  // aligned: every flipped bit shows
        uint64_t differing = 0;
        for (size_t i = 0; i < n; ++i) differing += popcount8(static_cast<uint8_t>(in[i] ^ out[i]));
        EXPECT_EQ(differing, d.flipped);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LineRate,
    ::testing::Values(RateCase{"BitErrors", {1e-4, 0, 0}}, RateCase{"DenseBitErrors", {0.05, 0, 0}},
                      RateCase{"LostBytes", {0, 1e-3, 0}}, RateCase{"ExtraBytes", {0, 0, 1e-3}},
                      RateCase{"All", {1e-5, 1e-4, 1e-4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineModel, RatesAsOptionsGiveThem)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // A rate lies in [0, 1) and must fill the whole text, without a sign or leading space. strtod
    // alone would take "nan", "inf", " 0.1" and "+0.1". The value beside a refused text is not
    // compared.
    const Case cases[] = {{"1e-5", true, 1e-5}, {"0.0001", true, 1e-4}, {"0", true, 0},    {"0.999", true, 0.999},
                          {"1", false, 0},      {"-1e-5", false, 0},    {"", false, 0},    {"1e-5x", false, 0},
                          {"nan", false, 0},    {"inf", false, 0},      {" 0.1", false, 0}, {"+0.1", false, 0}};
    for (const Case& c : cases) {
        double v = -1;
        EXPECT_EQ(line_parse_rate(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
