#include <sqlite3.h>

#include <string>

#include "ledger/db.h"

namespace quillan::detail {

namespace {

Error db_error(sqlite3* db, const std::string& what)
{
    return make_error(Errc::file_write_failed, what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class SqliteDb final : public Db {
public:
    explicit SqliteDb(sqlite3* db) : db_(db) {}
    ~SqliteDb() override { sqlite3_close_v2(db_); }

    Result<std::vector<Row>> run(const std::string& sql, std::span<const ColumnValue> params) override
    {
        // $N as SQLite spells a numbered parameter.
        std::string text = sql;
        for (char& c : text)
            if (c == '$') c = '?';
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) return db_error(db_, "SQLite");
        for (size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            if (const auto* n = std::get_if<int64_t>(&params[i])) sqlite3_bind_int64(st, at, *n);
            else if (const auto* s = std::get_if<std::string>(&params[i]))
                sqlite3_bind_text(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
            else sqlite3_bind_null(st, at);
        }
        std::vector<Row> rows;
        int step;
        while ((step = sqlite3_step(st)) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_NULL: row.emplace_back(); break;
                case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c))); break;
                default: {
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                    row.emplace_back(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c))));
                }
                }
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        if (step != SQLITE_DONE) return db_error(db_, "SQLite");
        return rows;
    }

    Result<void> begin_writing() override
    {
        if (auto r = run("BEGIN IMMEDIATE", {}); !r) return r.error();
        return {};
    }
    const char* lock_clause() const override { return ""; }

    Result<bool> has_table(const std::string& name) override
    {
        const ColumnValue p[] = {name};
        auto rows = run("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1", p);
        if (!rows) return rows.error();
        return !rows->empty();
    }
    bool usable() override { return true; }

private:
    sqlite3* db_;
};

}  // namespace

Result<std::unique_ptr<Db>> open_sqlite(const std::string& path, bool create)
{
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        Error e = make_error(Errc::file_open_failed, "Could not open the ledger " + path + ": " +
                                                         (db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close_v2(db);
        return e;
    }
    // Several processes of a station may write at once: each waits its turn.
    sqlite3_busy_timeout(db, 10000);
    auto out = std::make_unique<SqliteDb>(db);
    // Every record on disk before the call returns; the journal survives a crash.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"})
        if (auto r = out->run(pragma, {}); !r)
            return make_error(Errc::file_open_failed, "Could not use the ledger " + path + ": " + r.error().message);
    return std::unique_ptr<Db>(std::move(out));
}

}  // namespace quillan::detail
