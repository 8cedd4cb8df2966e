// The ledger: a record of every board operation and file operation (which
// image went to which board, where, when, with what result), kept in an
// SQLite file or a PostgreSQL database. Records of one station form a hash
// chain, so that a changed, removed or inserted record shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillan/export.h"
#include "quillan/result.h"
#include "quillan/session.h"

namespace QUILLAN_API quillan {

// One operation on one board (or one file operation). Text left empty and
// numbers left at -1 are unknown or do not apply, and are stored as NULL.
struct LedgerRecord {
    std::string uuid;  // empty: record() makes one
    int64_t started_ms = 0;  // UTC, milliseconds since 1970
    int64_t ended_ms = 0;
    std::string operation;  // update, readout, put, get, remove, list
    std::string options;    // the operation's options, a JSON object
    std::string station;    // empty: record() fills in QUILLAN_STATION, else the host's name
    std::string operator_name;  // the login name; likewise
    std::string quillan_version;
    std::string port;  // as given
    std::string usb_id;      // VID:PID, where known
    std::string usb_serial;
    std::string board_id;  // hex of what --board-id read
    std::string version_before;
    std::string version_after;
    std::string image_name;
    std::string image_format;  // raw, hex, srec, elf
    int64_t image_start = -1;
    int64_t image_end = -1;
    int64_t image_size = -1;
    std::string image_sha256;
    int64_t image_crc32 = -1;
    std::string output_sha256;  // a read-out's or a fetched file's
    int status = 3;             // the exit status
    std::string error;          // the Errc's name
    std::vector<std::string> steps;  // the steps that failed, innermost first
    std::string message;
    LinkFigures link{};
    int64_t duration_ms = 0;
    // Set by the ledger that stored it: its place in its station's chain,
    // the SHA-256 of the record before it there, and of its own canonical form.
    int64_t seq = 0;
    std::string prev_sha256;
    std::string sha256;
};

struct LedgerFilter {
    std::string board_id;
    std::string image_sha256;
    std::string station;
    std::optional<int64_t> since_ms;  // started at or after
    std::optional<int64_t> until_ms;  // started before
    bool failed_only = false;
};

struct LedgerOptions {
    // PostgreSQL: the SQLite file where records that could not be sent wait;
    // empty: $XDG_STATE_HOME/quillan/spool.db (~/.local/state/quillan/spool.db).
    std::string spool;
};

// What record() did with a record.
struct Recorded {
    bool spooled = false;  // PostgreSQL could not take it; it waits in the spool
    std::string why;       // why, when spooled
};

// A break in a station's chain, the first of that chain.
struct ChainBreak {
    std::string station;
    std::string uuid;  // the record where it shows (empty: the chain's end)
    int64_t seq = 0;
    std::string what;  // "changed", "removed" or "inserted", with what shows it
};

// The longest a PostgreSQL server may take to connect or to answer one
// statement; a record that waits longer goes to the spool.
constexpr std::chrono::milliseconds ledger_server_timeout{5000};

class Ledger {
public:
    // An SQLite file (created with its schema on first use), or a
    // postgresql:// (or postgres://) connection URI, whose credentials come
    // from libpq's own places (~/.pgpass, PGPASSFILE). A schema that is not
    // quillan's, or newer than this build's, is refused; an older one is
    // migrated forward. PostgreSQL: what waits in the spool is sent first.
    static Result<Ledger> open(const std::string& where, const LedgerOptions& options = {});
    Ledger(Ledger&&) noexcept;
    Ledger& operator=(Ledger&&) noexcept;
    ~Ledger();

    // Stores the record durably before it returns, filling in its UUID,
    // station, operator and chain fields. A record whose UUID is stored
    // already is not stored again. Fails only when it could be stored
    // nowhere (the spool's disk full).
    Result<Recorded> record(LedgerRecord& record);
    Result<std::vector<LedgerRecord>> list(const LedgerFilter& filter = {});
    Result<std::optional<LedgerRecord>> find(const std::string& uuid);
    // Walks every station's chain: its first break each, none when whole.
    Result<std::vector<ChainBreak>> verify();
    // PostgreSQL: sends what waits in the spool; how many were sent.
    Result<size_t> sync();
    // The location as given, for messages (a URI without its password).
    const std::string& where() const;
    // PostgreSQL: where records wait that the server could not take.
    const std::string& spool_path() const;

private:
    struct Impl;
    explicit Ledger(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A record's columns in the ledger's order (docs/ledger.md), as text:
// numbers in decimal, no value where the column is NULL.
struct LedgerField {
    const char* name;
    std::optional<std::string> value;
    bool number;
};
std::vector<LedgerField> ledger_fields(const LedgerRecord& record);

// SHA-256 as 64 lower-case hex digits: of bytes, and of a file's content.
std::string sha256_of(std::span<const uint8_t> bytes);
Result<std::string> sha256_of_file(const std::string& path);

// A random (version 4) UUID.
std::string new_uuid();
// Now, UTC, in milliseconds since 1970.
int64_t utc_now_ms();

}  // namespace quillan
