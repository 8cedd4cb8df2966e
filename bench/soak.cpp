// The soak: many firmware updates (with and without -v) and many puts and
// gets over a noisy line, each classified as an exact success, a clean
// failure (status 3) or a wrong outcome (success reported, flash or file not
// exact). Prints one Markdown table; a wrong outcome prints its seed and the
// options that replay it, and makes the exit status 1.
//
//   soak [--rates 0,1e-6,1e-5,1e-4] [--runs N] [--kinds update,update-v,put,get]
//        [--ber P --lose P --extra P] [--seed N] [--image BYTES] [--file BYTES]
//
// --rates gives bit error rates; each comes with the same chance per byte of a
// lost and of an extra byte. --ber, --lose and --extra give one set instead.
// Without --seed every run draws its own; with it the runs take N, N+1, ...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/noisy_runs.h"

namespace {

struct Tally {
    size_t counts[4] = {};
    double exact_seconds = 0;
    size_t runs() const { return counts[0] + counts[1] + counts[2] + counts[3]; }
    double mean() const { return counts[0] ? exact_seconds / static_cast<double>(counts[0]) : 0; }
};

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

int usage(const char* what)
{
    std::fprintf(stderr, "soak: %s\n", what);
    return 2;
}

// The message a failed run ended with: its last line before the exit line.
std::string last_words(const std::string& out)
{
    std::string text = out;
    for (char& c : text)
        if (c == '\r') c = '\n';
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        if (!line.empty() && line.find("exit done") == std::string::npos) lines.push_back(line);
    return lines.empty() ? "" : "\"" + lines.back() + "\"";
}

std::string percent(size_t n, size_t of)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zu (%.0f %%)", n, of ? 100.0 * static_cast<double>(n) / static_cast<double>(of) : 0.0);
    return buf;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<LineRates> rates;
    LineRates single;
    bool single_given = false;
    std::vector<RunKind> kinds = {RunKind::update, RunKind::update_verify, RunKind::put, RunKind::get};
    size_t runs = 20, image = 8192, file = 4096;
    uint64_t seed = 0;
    bool seed_given = false;

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return usage("every option takes a value");
        const char* val = argv[++i];
        if (opt == "--rates") {
            for (const std::string& r : split(val)) {
                double p = 0;
                if (!line_parse_rate(r.c_str(), p)) return usage("bad rate");
                rates.push_back(LineRates{p, p, p});
            }
        } else if (opt == "--ber" || opt == "--lose" || opt == "--extra") {
            double& p = opt == "--ber" ? single.ber : opt == "--lose" ? single.lose : single.extra;
            if (!line_parse_rate(val, p)) return usage("bad rate");
            single_given = true;
        } else if (opt == "--kinds") {
            kinds.clear();
            for (const std::string& k : split(val)) {
                RunKind kind;
                if (!run_kind_from_name(k, kind)) return usage("kinds are update, update-v, put, get");
                kinds.push_back(kind);
            }
        } else if (opt == "--runs") {
            runs = std::strtoull(val, nullptr, 10);
        } else if (opt == "--seed") {
            seed = std::strtoull(val, nullptr, 0);
            seed_given = true;
        } else if (opt == "--image") {
            image = std::strtoull(val, nullptr, 10);
        } else if (opt == "--file") {
            file = std::strtoull(val, nullptr, 10);
        } else {
            return usage("unknown option");
        }
    }
    if (single_given) rates = {single};
    if (rates.empty()) rates = {LineRates{}, LineRates{1e-6, 1e-6, 1e-6}, LineRates{1e-5, 1e-5, 1e-5},
                                LineRates{1e-4, 1e-4, 1e-4}};

    std::random_device entropy;
    std::vector<std::vector<Tally>> tallies(rates.size(), std::vector<Tally>(kinds.size()));
    bool bad = false;
    for (size_t r = 0; r < rates.size(); ++r) {
        for (size_t n = 0; n < runs; ++n) {
            for (size_t k = 0; k < kinds.size(); ++k) {
                NoisyRun run;
                run.kind = kinds[k];
                run.rates = rates[r];
                run.seed = seed_given ? seed + n : entropy();
                run.image_bytes = image;
                run.file_bytes = file;
                const RunReport rep = run_noisy(run);
                Tally& t = tallies[r][k];
                ++t.counts[static_cast<int>(rep.outcome)];
                if (rep.outcome == Outcome::exact) t.exact_seconds += rep.seconds;
                std::fprintf(stderr, "ber %g lose %g extra %g  %-9s seed %-10llu %-13s status %d  %6.1f s  %zu damaged%s%s\n",
                             run.rates.ber, run.rates.lose, run.rates.extra, run_kind_name(run.kind),
                             static_cast<unsigned long long>(run.seed), outcome_name(rep.outcome), rep.status,
                             rep.seconds, rep.damaged, rep.outcome == Outcome::exact ? "" : "  ",
                             rep.outcome == Outcome::exact ? "" : last_words(rep.out).c_str());
                if (rep.outcome == Outcome::wrong || rep.outcome == Outcome::other) {
                    bad = true;
                    std::printf("%s outcome of %s, seed %llu; replay: soak %s\n", outcome_name(rep.outcome),
                                run_kind_name(run.kind), static_cast<unsigned long long>(run.seed),
                                replay_options(run).c_str());
                    std::fflush(stdout);
                }
            }
        }
    }

    std::printf("\nImage %zu bytes, file %zu bytes, %zu runs of each kind at each rate.\n\n", image, file, runs);
    std::printf("| bit error rate | lost, extra byte rate | run | exact | clean failure | wrong | other | "
                "mean time of an exact run | vs clean line |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (size_t r = 0; r < rates.size(); ++r) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            const Tally& t = tallies[r][k];
            const Tally* clean = nullptr;
            for (size_t c = 0; c < rates.size(); ++c)
                if (line_rates_quiet(rates[c])) clean = &tallies[c][k];
            char ratio[32] = "";
            if (clean && clean->mean() > 0 && t.mean() > 0) std::snprintf(ratio, sizeof ratio, "%.2f", t.mean() / clean->mean());
            std::printf("| %g | %g, %g | %s | %s | %s | %s | %s | %.1f s | %s |\n", rates[r].ber, rates[r].lose,
                        rates[r].extra, run_kind_name(kinds[k]), percent(t.counts[0], t.runs()).c_str(),
                        percent(t.counts[1], t.runs()).c_str(), percent(t.counts[2], t.runs()).c_str(),
                        percent(t.counts[3], t.runs()).c_str(), t.mean(), ratio);
        }
    }
    return bad ? 1 : 0;
}
