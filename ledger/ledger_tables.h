// The ledger's tables and the statements over them, the same for SQLite and
// PostgreSQL.
#pragma once

#include <string>
#include <vector>

#include "ledger/db.h"
#include "quillan/ledger.h"

namespace quillan::detail {

constexpr int64_t LEDGER_SCHEMA_VERSION = 1;
// The previous digest of a chain's first record.
inline const std::string CHAIN_START(64, '0');

// Creates the tables in an empty database or migrates them forward; refuses
// a database whose tables are not quillan's, or newer than this build.
Result<void> prepare_tables(Db& db, const std::string& where);
// Adds the record at the end of its station's chain, in one transaction:
// false when its UUID is stored already (nothing changes then).
Result<bool> append_record(Db& db, LedgerRecord& r);
Result<std::vector<LedgerRecord>> select_records(Db& db, const LedgerFilter& filter, const std::string& uuid = {});
// Every record, each station's in the order of its chain.
Result<std::vector<LedgerRecord>> chain_records(Db& db);
struct ChainHead {
    std::string station;
    int64_t seq = 0;
    std::string sha256;
};
Result<std::vector<ChainHead>> chain_heads(Db& db);
Result<void> delete_record(Db& db, const std::string& uuid);

// The first break of each chain.
std::vector<ChainBreak> check_chains(const std::vector<LedgerRecord>& records, const std::vector<ChainHead>& heads);

}  // namespace quillan::detail
