// A short soak over a noisy line, with fixed seeds: an update with -v, a put
// and a get may fail cleanly, but never report success with a flash or file
// that is not exact. A wrong outcome names its seed and how to replay it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/noisy_runs.h"

namespace {

constexpr double RATE = 1e-4;  // bit errors, and lost and extra bytes per byte

struct SoakCase {
    const char* name;
    RunKind kind;
    std::vector<uint64_t> seeds;
};

void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

class ShortSoak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(ShortSoak, NoWrongOutcome)
{
    const SoakCase& c = GetParam();
    size_t damaged = 0;
    for (uint64_t seed : c.seeds) {
        NoisyRun run;
        run.kind = c.kind;
        run.rates = LineRates{RATE, RATE, RATE};
        run.seed = seed;
        run.image_bytes = 4096;
        run.file_bytes = 2048;
        const RunReport rep = run_noisy(run);
        damaged += rep.damaged;
        EXPECT_TRUE(rep.outcome == Outcome::exact || rep.outcome == Outcome::clean)
            << outcome_name(rep.outcome) << " outcome of " << run_kind_name(c.kind) << " with seed " << seed
            << " (status " << rep.status << "); replay: soak " << replay_options(run) << "\n"
            << rep.out;
    }
    EXPECT_GT(damaged, 0u) << "the line was never noisy";
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, ShortSoak,
                         ::testing::Values(SoakCase{"UpdateWithVerify", RunKind::update_verify, {11, 12}},
                                           SoakCase{"Put", RunKind::put, {21, 22}},
                                           SoakCase{"Get", RunKind::get, {31, 32}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The classification itself: a flash byte that never takes its value makes an
// update without -v report success over a wrong flash, and the soak says so.
TEST(ShortSoakClassifier, AWrongFlashIsCaught)
{
    NoisyRun run;
    run.kind = RunKind::update;
    run.seed = 2;  // starts in the bootloader
    run.image_bytes = 1024;
    run.board_options = {"--stuck", "0x08010300=0x00"};
    EXPECT_EQ(run_noisy(run).outcome, Outcome::wrong);
    run.kind = RunKind::update_verify;
    EXPECT_EQ(run_noisy(run).outcome, Outcome::clean);
}

}  // namespace
