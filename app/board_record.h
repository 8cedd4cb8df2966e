// One board's ledger record as the command line fills it in while the run
// goes: what was asked, what the board showed, how it ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/run_summary.h"
#include "quillan/events.h"
#include "quillan/image.h"
#include "quillan/ledger.h"
#include "quillan/result.h"

struct RunOptions;

// Whether the run's operation is one the ledger records.
bool is_recorded_run(const RunOptions& options);

class BoardRecord {
public:
    BoardRecord(const RunOptions& options, const std::string& port, const quillan::Image* image);
    // Takes the versions the board shows as they come.
    void seen(const quillan::Event& e);
    // What --board-id read (nothing: not read).
    void identity(const std::vector<uint8_t>& bytes);
    // The run has ended: its status, the link's figures (read from the
    // session while it is open) and the error that ended it, if one did.
    void finish(uint8_t status, const quillan::LinkFigures& link, const std::optional<quillan::Error>& error,
                const std::string& message);

    quillan::LedgerRecord record;
    const quillan::Image* image = nullptr;  // digested when stored
    std::string output_path;                // a read-out's or fetched file's; likewise

private:
    PortOutcome versions_;
};
