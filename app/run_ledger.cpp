// The run's ledger where this build has one.
#include "app/run_ledger.h"

#include <cstdio>

#include "app/options.h"
#include "report/exit_status.h"
#include "quillan/ledger.h"

namespace {

// Owns the opened ledger and completes each record with its digests just before storing it. The
// records are changed in place, so the caller sees the digests afterwards.
class KeptLedger final : public RunLedger {
public:
    explicit KeptLedger(quillan::Ledger ledger) : ledger_(std::move(ledger)) {}

    uint8_t store(std::vector<BoardRecord>& records, uint8_t status) override
    {
        bool spool_told = false;
        for (BoardRecord& board : records) {
            quillan::LedgerRecord& r = board.record;
            if (board.image) r.image_sha256 = quillan::sha256_of(board.image->bytes);
            // Without an output file, or when its digest cannot be made, output_sha256 stays as it
            // was and the record is still stored.
            if (!board.output_path.empty())
                if (auto digest = quillan::sha256_of_file(board.output_path)) r.output_sha256 = *digest;
            const auto kept = ledger_.record(r);
            if (!kept) {
                std::fprintf(stderr, "%s: the board's run ended with status %d%s%s, and its record was lost: %s\n",
                             r.port.c_str(), r.status, r.message.empty() ? "" : ", ", r.message.c_str(),
                             kept.error().message.c_str());
                // One lost record fails the whole run, even if each board succeeded; the loop
                // still goes on, so that the remaining records get their chance.
                status = EXIT_FAILED;
                continue;
            }
            // If three records are spooled, only the first prints the warning.
            if (kept->spooled && !spool_told) {
                std::fprintf(stderr, "Warning: the ledger %s could not take the records (%s); they wait in %s for "
                                     "the next run or quillan-ledger sync\n",
                             ledger_.where().c_str(), kept->why.c_str(), ledger_.spool_path().c_str());
                spool_told = true;
            }
        }
        return status;
    }

private:
    quillan::Ledger ledger_;
};

}  // namespace

std::unique_ptr<RunLedger> RunLedger::open(const RunOptions& options, bool& refused)
{
    // Null has two meanings that only this flag tells apart: false lets the run go on without a
    // ledger, true makes the caller end it before a port opens.
    refused = false;
    const char* where = ledger_location(options);
    if (!where) return nullptr;
    quillan::LedgerOptions lo;
    // Without --ledger-spool the default in LedgerOptions stands.
    if (options.ledger_spool) lo.spool = options.ledger_spool;
    auto ledger = quillan::Ledger::open(where, lo);
    if (!ledger) {
        std::fprintf(stderr, "%s\n", ledger.error().message.c_str());
        refused = true;
        return nullptr;
    }
    return std::make_unique<KeptLedger>(std::move(ledger).value());
}
