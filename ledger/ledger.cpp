/*
 * Appends records to a local SQLite file or to a PostgreSQL server with a local SQLite spool
 * behind it, and reads them back. Opening picks the kind from the form of the address, prepares
 * the tables and, for a server, tries to send what the spool holds. A record the server does not
 * take goes to the spool, and a later sync moves it over and deletes it there. The uuid ties the
 * two together: appending one that is already stored adds nothing, so a repeated send makes no
 * duplicate. Listing, finding and verifying read the main database, not the spool.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "ledger/db.h"
#include "ledger/ledger_tables.h"
#include "ledger/sha256.h"
#include "quillan/ledger.h"

namespace quillan {

using namespace detail;

namespace {

bool is_server_uri(const std::string& where)
{
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

// QUILLAN_STATION names the station where the host's name does not (a
// container's, say).
std::string station_name()
{
    // A variable that is set but empty counts as unset.
    if (const char* s = std::getenv("QUILLAN_STATION"); s && *s) return s;
    // The array starts zeroed and gethostname gets one byte less than its size, so the text ends
    // in a zero even where a long name was cut.
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return "unknown";
    return name.data();
}

std::string login_name()
{
    // The effective user comes first; USER, which the environment can set to anything, serves only
    // where the system has no entry for that id.
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    return "unknown";
}

// With XDG_STATE_HOME unset and HOME=/home/op this gives /home/op/.local/state/quillan/spool.db;
// with neither set, the spool lies under the temporary directory.
std::string default_spool()
{
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) state = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) state = std::filesystem::path(home) / ".local" / "state";
    else state = std::filesystem::temp_directory_path();
    return (state / "quillan" / "spool.db").string();
}

// Opening alone does not make a database usable here: the tables are created or brought up to date
// before it is handed out.
Result<std::unique_ptr<Db>> open_prepared_sqlite(const std::string& path, bool create)
{
    auto db = open_sqlite(path, create);
    if (!db) return db.error();
    if (auto ready = prepare_tables(**db, path); !ready) return ready.error();
    return db;
}

}  // namespace

struct Ledger::Impl {
    std::string where;            // as messages show it
    std::unique_ptr<Db> db;
    bool server = false;
    std::string spool_path;       // the server's spool
    std::unique_ptr<Db> spool;    // opened when first needed

    // Opens the spool once and keeps it. Without `create`, a missing file is a success holding a
    // null pointer, so the caller tests both the result and the pointer; with `create`, a success
    // is never null.
    Result<Db*> spool_db(bool create)
    {
        if (!spool) {
            if (!create && !std::filesystem::exists(spool_path)) return static_cast<Db*>(nullptr);
            std::error_code ec;
            // A directory that could not be made is not reported here: opening the file in it then
            // fails, and that error is returned.
            std::filesystem::create_directories(std::filesystem::path(spool_path).parent_path(), ec);
            auto opened = open_prepared_sqlite(spool_path, create);
            if (!opened) return opened.error();
            spool = std::move(opened).value();
        }
        return spool.get();
    }

    // Appends to the server, reconnecting once when the connection broke.
    Result<bool> send(LedgerRecord& r)
    {
        // If the connection broke during COMMIT, the first try may have been stored after all; the
        // second then finds the uuid and returns false, which is still a success.
        auto sent = append_record(*db, r);
        if (sent || !db->usable()) return sent;
        return append_record(*db, r);
    }
};

Ledger::Ledger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Ledger::Ledger(Ledger&&) noexcept = default;
Ledger& Ledger::operator=(Ledger&&) noexcept = default;
Ledger::~Ledger() = default;

const std::string& Ledger::where() const { return impl_->where; }
const std::string& Ledger::spool_path() const { return impl_->spool_path; }

Result<Ledger> Ledger::open(const std::string& where, const LedgerOptions& options)
{
    auto impl = std::make_unique<Impl>();
    impl->server = is_server_uri(where);
    // The address as given, password included, goes only to open_postgres; messages use this form.
    impl->where = impl->server ? uri_for_messages(where) : where;
    auto db = impl->server ? open_postgres(where) : open_sqlite(where, true);
    if (!db) return db.error();
    impl->db = std::move(db).value();
    if (auto ready = prepare_tables(*impl->db, impl->where); !ready) {
        Error e = ready.error();
        // The invalid_argument errors of prepare_tables already name the ledger, so they pass
        // unchanged.
        if (e.code != Errc::invalid_argument) e.message = "Could not use the ledger " + impl->where + ": " + e.message;
        return e;
    }
    Ledger ledger(std::move(impl));
    if (ledger.impl_->server) {
        // The spool's path must be set before sync(), which looks for the file there.
        ledger.impl_->spool_path = options.spool.empty() ? default_spool() : options.spool;
        // What waited is sent before anything new; a server that takes
        // nothing now leaves it for later.
        (void)ledger.sync();
    }
    return ledger;
}

Result<Recorded> Ledger::record(LedgerRecord& r)
{
    // The uuid is fixed before the first attempt, so the server, its retry and the spool all see
    // the same record.
    if (r.uuid.empty()) r.uuid = new_uuid();
    if (r.station.empty()) r.station = station_name();
    if (r.operator_name.empty()) r.operator_name = login_name();
    // A local ledger has no spool: a failed append is the caller's error.
    if (!impl_->server) {
        auto stored = append_record(*impl_->db, r);
        if (!stored) return stored.error();
        return Recorded{};
    }
    auto sent = impl_->send(r);
    if (sent) return Recorded{};
    const std::string why = sent.error().message;
    auto spool = impl_->spool_db(true);
    if (!spool) return spool.error();
    // append_record writes the number and hashes of the spool's own chain into what it is given;
    // the copy keeps those out of the caller's record.
    LedgerRecord copy = r;
    if (auto kept = append_record(**spool, copy); !kept) return kept.error();
    return Recorded{true, why};
}

Result<std::vector<LedgerRecord>> Ledger::list(const LedgerFilter& filter) { return select_records(*impl_->db, filter); }

Result<std::optional<LedgerRecord>> Ledger::find(const std::string& uuid)
{
    // The uuid is the table's primary key, so at most one row comes back.
    auto found = select_records(*impl_->db, {}, uuid);
    if (!found) return found.error();
    if (found->empty()) return std::optional<LedgerRecord>();
    return std::optional<LedgerRecord>(found->front());
}

Result<std::vector<ChainBreak>> Ledger::verify()
{
    auto records = chain_records(*impl_->db);
    if (!records) return records.error();
    auto heads = chain_heads(*impl_->db);
    if (!heads) return heads.error();
    return check_chains(*records, *heads);
}

Result<size_t> Ledger::sync()
{
    if (!impl_->server) return size_t{0};
    auto spool = impl_->spool_db(false);
    if (!spool) return spool.error();
    if (!*spool) return size_t{0};
    auto waiting = chain_records(**spool);
    if (!waiting) return waiting.error();
    size_t sent = 0;
    // Records go in station and number order, so each station's keep their sequence on the server.
    // The first failure ends the run: of three waiting, if the second fails, the first has left
    // the spool and two stay for the next sync.
    for (LedgerRecord& r : *waiting) {
        // The server's chain takes it at its own end.
        LedgerRecord fresh = r;
        if (auto s = impl_->send(fresh); !s) return s.error();
        // Deleted only after the server has it. If the deletion fails, the next sync sends the
        // record again, the server finds its uuid, and the deletion gets another try.
        if (auto d = delete_record(**spool, r.uuid); !d) return d.error();
        ++sent;
    }
    return sent;
}

std::string sha256_of(std::span<const uint8_t> bytes) { return sha256_hex(bytes); }

Result<std::string> sha256_of_file(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return make_error(Errc::file_open_failed, "Could not open " + path);
    Sha256 h;
    std::array<uint8_t, 65536> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) h.add(std::span<const uint8_t>(buf.data(), n));
    // fread returns 0 both at the end and on an error; ferror tells them apart, and must be asked
    // before the file is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return make_error(Errc::file_read_failed, "Could not read " + path);
    return h.finish_hex();
}

std::string new_uuid()
{
    std::random_device rd;
    std::array<uint8_t, 16> b;
    // Four 32-bit random values fill the 16 bytes, low byte first.
    for (size_t i = 0; i < b.size(); i += 4) {
        const uint32_t v = rd();
        for (size_t j = 0; j < 4; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    // The high four bits of byte 6 become the version, 4 for a random UUID, and the top two bits
    // of byte 8 the variant, binary 10: 0xAB becomes 0x4B in the first, 0xFF becomes 0xBF in the
    // second.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the closing zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

int64_t utc_now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quillan
