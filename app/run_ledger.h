// The ledger of a run: opened before any port, given each board's record as
// the run ends, and the lines that say what became of the records.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/board_record.h"

struct RunOptions;

class RunLedger {
public:
    // The ledger the run asks for (--ledger, else QUILLAN_LEDGER): null when
    // it asks for none, or, with `refused` set and its line on standard
    // error, when it asks for one that cannot be opened (or this build has
    // no ledger).
    static std::unique_ptr<RunLedger> open(const RunOptions& options, bool& refused);
    virtual ~RunLedger() = default;
    // Stores every record before the run ends. The run's status: `status`,
    // or 3 when a record could be stored nowhere (a line then gives the
    // board's outcome and says its record was lost). A record that had to
    // wait in the spool is told once for the run.
    virtual uint8_t store(std::vector<BoardRecord>& records, uint8_t status) = 0;
};
