/*
 * Holds the ledger's SQL and the check of its hash chains. Each station has a chain: its records
 * are numbered from 1, each carries the SHA-256 of the one before, and a row in chain_heads keeps
 * the last number and hash. Appending moves record and head together in one transaction, so the
 * two agree unless something else changed the tables. check_chains takes the records and heads as
 * chain_records and chain_heads return them and compares the two, touching no database itself.
 * prepare_tables must have succeeded on a database before the other functions use it.
 */
#include "ledger/ledger_tables.h"

#include <functional>
#include <optional>

#include "ledger/sha256.h"

namespace quillan::detail {

namespace {

// Reading and inserting both name the columns through this list, so a row's values stand in the
// order of record_columns().
std::string column_list()
{
    std::string s;
    for (const Column& c : record_columns()) s += (s.empty() ? "" : ", ") + std::string(c.name);
    return s;
}

// The trailing comma after each column is wanted, as the UNIQUE clause follows the last one. That
// clause makes the database itself refuse a second record with the same number in a station's
// chain.
std::string create_records()
{
    std::string s = "CREATE TABLE records (";
    for (const Column& c : record_columns()) {
        s += std::string(c.name) + (c.type == ColumnType::text ? " TEXT" : " BIGINT");
        if (c.required) s += " NOT NULL";
        if (std::string_view(c.name) == "uuid") s += " PRIMARY KEY";
        s += ", ";
    }
    return s + "UNIQUE (station, seq))";
}

// Each version's statements, from the one before it.
const std::vector<std::vector<std::string>>& migrations()
{
    // Entry v takes a ledger from version v to v + 1. A ledger past a version does not run its
    // entry again, so a later change of schema belongs in a new entry at the end. The first one
    // inserts version 0 because prepare_tables then updates that row and needs it to exist.
    static const std::vector<std::vector<std::string>> steps = {
        {
            "CREATE TABLE quillan_schema (version BIGINT NOT NULL)",
            create_records(),
            "CREATE TABLE chain_heads (station TEXT PRIMARY KEY, seq BIGINT NOT NULL, sha256 TEXT NOT NULL)",
            "CREATE INDEX records_board_id ON records (board_id)",
            "CREATE INDEX records_image_sha256 ON records (image_sha256)",
            "CREATE INDEX records_started ON records (started_ms)",
            "INSERT INTO quillan_schema (version) VALUES (0)",
        },
    };
    return steps;
}

// Commits when the body succeeds and rolls back when the body or the COMMIT fails. The body must
// not begin or end a transaction itself.
Result<void> in_transaction(Db& db, const std::function<Result<void>()>& body)
{
    if (auto b = db.begin_writing(); !b) return b;
    auto done = body();
    if (done) {
        if (auto c = db.run("COMMIT"); c) return {};
        else done = c.error();
    }
    (void)db.run("ROLLBACK");
    // The error returned is the one that caused the rollback; the rollback's own result is dropped
    // so as not to hide it.
    return done;
}

// Takes the query's whole result, so callers can pass a db.run() straight in and its error comes
// out unchanged.
Result<std::vector<LedgerRecord>> records_of(Result<std::vector<Row>> rows)
{
    if (!rows) return rows.error();
    std::vector<LedgerRecord> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(record_from(row));
    return out;
}

}  // namespace

Result<void> prepare_tables(Db& db, const std::string& where)
{
    // Check and creation share one writing transaction: a step that fails leaves neither half the
    // tables nor a raised version.
    return in_transaction(db, [&]() -> Result<void> {
        auto ours = db.has_table("quillan_schema");
        if (!ours) return ours.error();
        int64_t version = 0;
        if (*ours) {
            auto rows = db.run("SELECT version FROM quillan_schema");
            if (!rows) return rows.error();
            if (rows->size() != 1 || !std::holds_alternative<int64_t>((*rows)[0][0]))
                return make_error(Errc::invalid_argument, "The ledger " + where + " has a broken quillan_schema table");
            version = std::get<int64_t>((*rows)[0][0]);
        } else {
            // Without quillan_schema, a table named records belongs to some other program, and the
            // ledger is refused before anything is created.
            auto theirs = db.has_table("records");
            if (!theirs) return theirs.error();
            if (*theirs)
                return make_error(Errc::invalid_argument,
                                  "The ledger " + where + " is not quillan's: it has a records table of another schema");
        }
        // A newer ledger is left alone, since this code does not know what its tables mean.
        if (version > LEDGER_SCHEMA_VERSION)
            return make_error(Errc::invalid_argument, "The ledger " + where + " has schema version " +
                                                          std::to_string(version) + ", newer than this quillan's " +
                                                          std::to_string(LEDGER_SCHEMA_VERSION));
        // A new ledger starts at 0 and runs every step; one that is up to date runs none, and the
        // transaction changes nothing.
        for (int64_t v = version; v < LEDGER_SCHEMA_VERSION; ++v) {
            for (const std::string& sql : migrations()[static_cast<size_t>(v)])
                if (auto r = db.run(sql); !r) return r.error();
            const ColumnValue p[] = {v + 1};
            if (auto r = db.run("UPDATE quillan_schema SET version = $1", p); !r) return r.error();
        }
        return {};
    });
}

// Returns true when the record was added and false when its uuid was already stored, in which case
// r keeps the number and hashes it came with. Otherwise r receives its place in the chain, even if
// a later statement fails.
Result<bool> append_record(Db& db, LedgerRecord& r)
{
    bool added = false;
    auto done = in_transaction(db, [&]() -> Result<void> {
        // The chain's head is locked first: a second writer of the station,
        // or of the same record, waits here until this one has ended.
        const ColumnValue station[] = {r.station};
        // A station's first record needs a head row to lock, because a locking SELECT that finds
        // no row holds nothing. For a known station this does nothing.
        if (auto h = db.run("INSERT INTO chain_heads (station, seq, sha256) VALUES ($1, 0, '') ON CONFLICT (station) "
                            "DO NOTHING",
                            station);
            !h)
            return h.error();
        auto head = db.run("SELECT seq, sha256 FROM chain_heads WHERE station = $1" + std::string(db.lock_clause()),
                           station);
        if (!head) return head.error();
        if (head->size() != 1) return make_error(Errc::file_write_failed, "the chain's head could not be read");
        const ColumnValue uuid[] = {r.uuid};
        // Looked up only once the head is locked, so a repeat sent meanwhile for the same station
        // cannot slip in between this check and the insert.
        auto there = db.run("SELECT 1 FROM records WHERE uuid = $1", uuid);
        if (!there) return there.error();
        if (!there->empty()) return {};
        const Row& h = (*head)[0];
        r.seq = std::get<int64_t>(h[0]) + 1;
        const std::string prev = std::get<std::string>(h[1]);
        // A new head has number 0 and an empty hash, so the first record gets number 1 and
        // CHAIN_START as its predecessor.
        r.prev_sha256 = prev.empty() ? CHAIN_START : prev;
        // Taken after the number and the previous hash are set. check_chains computes it again
        // from the row read back, so every value hashed must come back from the database
        // unchanged.
        r.sha256 = sha256_hex(canonical_text(r));

        std::string sql = "INSERT INTO records (" + column_list() + ") VALUES (";
        // Gives $1, $2, $3 and so on, one for each column; record_values() must return its values
        // in the same order.
        for (size_t i = 1; i <= record_columns().size(); ++i) sql += (i > 1 ? ", $" : "$") + std::to_string(i);
        const std::vector<ColumnValue> values = record_values(r);
        if (auto ins = db.run(sql + ")", values); !ins) return ins.error();
        const ColumnValue next[] = {r.station, r.seq, r.sha256};
        // The head moves in the same transaction as the insert; a record stored without it would
        // later be told as beyond the chain's end.
        if (auto up = db.run("UPDATE chain_heads SET seq = $2, sha256 = $3 WHERE station = $1", next); !up)
            return up.error();
        added = true;
        return {};
    });
    if (!done) return done.error();
    return added;
}

Result<std::vector<LedgerRecord>> select_records(Db& db, const LedgerFilter& f, const std::string& uuid)
{
    std::string sql = "SELECT " + column_list() + " FROM records WHERE 1 = 1";
    std::vector<ColumnValue> params;
    // The value is pushed first, so the list's new size is its parameter number: a board and a
    // start time give $1 and $2. Values travel as parameters, and only fixed clauses enter the SQL
    // text.
    const auto where = [&](const char* clause, ColumnValue v) {
        params.push_back(std::move(v));
        sql += std::string(" AND ") + clause + " $" + std::to_string(params.size());
    };
    if (!uuid.empty()) where("uuid =", uuid);
    if (!f.board_id.empty()) where("board_id =", f.board_id);
    if (!f.image_sha256.empty()) where("image_sha256 =", f.image_sha256);
    if (!f.station.empty()) where("station =", f.station);
    // The range includes its start and excludes its end, so adjoining ranges share no record.
    if (f.since_ms) where("started_ms >=", *f.since_ms);
    if (f.until_ms) where("started_ms <", *f.until_ms);
    if (f.failed_only) sql += " AND status <> 0";
    sql += " ORDER BY started_ms, station, seq";
    return records_of(db.run(sql, params));
}

Result<std::vector<LedgerRecord>> chain_records(Db& db)
{
    // check_chains relies on this order: a station's records together, their numbers rising.
    return records_of(db.run("SELECT " + column_list() + " FROM records ORDER BY station, seq"));
}

Result<std::vector<ChainHead>> chain_heads(Db& db)
{
    auto rows = db.run("SELECT station, seq, sha256 FROM chain_heads ORDER BY station");
    if (!rows) return rows.error();
    std::vector<ChainHead> heads;
    for (const Row& row : *rows) {
        const auto* station = std::get_if<std::string>(&row[0]);
        const auto* seq = std::get_if<int64_t>(&row[1]);
        const auto* sha = std::get_if<std::string>(&row[2]);
        heads.push_back({station ? *station : "", seq ? *seq : -1, sha ? *sha : ""});
    }
    return heads;
}

// Leaves the chain's head as it is: after numbers 1 to 3 are deleted, the station's next record in
// this database gets number 4.
Result<void> delete_record(Db& db, const std::string& uuid)
{
    const ColumnValue p[] = {uuid};
    if (auto r = db.run("DELETE FROM records WHERE uuid = $1", p); !r) return r.error();
    return {};
}

// Reports at most one break for each station, the first found, because whatever follows a break
// would mostly repeat it.
std::vector<ChainBreak> check_chains(const std::vector<LedgerRecord>& records, const std::vector<ChainHead>& heads)
{
    std::vector<ChainBreak> breaks;
    size_t i = 0;
    const auto head_of = [&heads](const std::string& station) -> const ChainHead* {
        for (const ChainHead& h : heads)
            if (h.station == station) return &h;
        return nullptr;
    };
    std::vector<std::string> seen;
    while (i < records.size()) {
        const std::string station = records[i].station;
        seen.push_back(station);
        int64_t expected = 1;
        std::string prev = CHAIN_START;
        std::optional<ChainBreak> found;
        const ChainHead* h = head_of(station);
        // Tests run from the head inwards: beyond the end, content against hash, gap, then link.
        // Records 1, 2 and 4 with a head at 4 give a break at the last one, since 3 was expected.
        for (; i < records.size() && records[i].station == station; ++i) {
            const LedgerRecord& r = records[i];
            // After a break the loop still runs on, to bring i to the next station's first record.
            if (found) continue;
            const auto broken = [&](std::string what) { found = ChainBreak{station, r.uuid, r.seq, std::move(what)}; };
            if (!h || r.seq > h->seq) broken("inserted: beyond the chain's recorded end");
            else if (sha256_hex(canonical_text(r)) != r.sha256) broken("changed: its content does not give its SHA-256");
            else if (r.seq > expected) broken("removed: the record before it (number " + std::to_string(expected) + ") is missing");
            else if (r.seq < expected || r.prev_sha256 != prev)
                broken("inserted: it does not follow the record before it in the chain");
            prev = r.sha256;
            expected = r.seq + 1;
        }
        // Losses at the end leave no gap between records, so only the head shows them: records 1
        // to 3 with a head at 5 leave expected at 4, and the break is reported at number 4.
        if (!found && h && h->seq >= expected)
            found = ChainBreak{station, "", expected, "removed: the chain ends at number " + std::to_string(expected - 1) +
                                                          " but its head says " + std::to_string(h->seq)};
        else if (!found && h->sha256 != prev)
            found = ChainBreak{station, "", expected - 1, "changed: the chain's last record is not its recorded head"};
        if (found) breaks.push_back(*found);
    }
    // A chain whose every record is gone.
    for (const ChainHead& h : heads) {
        bool present = false;
        for (const std::string& s : seen) present = present || s == h.station;
        // A head at 0 is no loss: it stays behind when a station's first append finds the uuid
        // already stored under another station.
        if (!present && h.seq > 0)
            breaks.push_back({h.station, "", 1, "removed: every record of the chain is missing"});
    }
    return breaks;
}

}  // namespace quillan::detail
