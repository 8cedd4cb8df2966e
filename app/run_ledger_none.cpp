// The run's ledger where this build has none: asking for one ends the run.
#include "app/run_ledger.h"

#include <cstdio>

#include "app/options.h"

std::unique_ptr<RunLedger> RunLedger::open(const RunOptions& options, bool& refused)
{
    refused = ledger_location(options) != nullptr;
    if (refused)
        std::fprintf(stderr, "This quillan was built without the ledger: --ledger and QUILLAN_LEDGER cannot be used\n");
    return nullptr;
}
