#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledger/db.h"

namespace quillan::detail {

namespace {

// The types of the columns the ledger reads as numbers (pg_type's OIDs).
constexpr Oid INT8_OID = 20, INT2_OID = 21, INT4_OID = 23;

std::string first_line(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (const size_t nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
}

class PostgresDb final : public Db {
public:
    explicit PostgresDb(PGconn* c) : c_(c) {}
    ~PostgresDb() override { PQfinish(c_); }

    Result<std::vector<Row>> run(const std::string& sql, std::span<const ColumnValue> params) override
    {
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (size_t i = 0; i < params.size(); ++i) {
            if (const auto* n = std::get_if<int64_t>(&params[i])) texts[i] = std::to_string(*n);
            else if (const auto* s = std::get_if<std::string>(&params[i])) texts[i] = *s;
            else continue;
            values[i] = texts[i].c_str();
        }
        PGresult* res = PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                                     nullptr, 0);
        const ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            Error e = make_error(Errc::file_write_failed, "PostgreSQL: " + first_line(PQerrorMessage(c_)));
            PQclear(res);
            return e;
        }
        std::vector<Row> rows;
        for (int r = 0; r < PQntuples(res); ++r) {
            Row row;
            for (int c = 0; c < PQnfields(res); ++c) {
                if (PQgetisnull(res, r, c)) {
                    row.emplace_back();
                    continue;
                }
                const char* v = PQgetvalue(res, r, c);
                const Oid type = PQftype(res, c);
                if (type == INT8_OID || type == INT4_OID || type == INT2_OID) row.emplace_back(int64_t{std::strtoll(v, nullptr, 10)});
                else row.emplace_back(std::string(v, static_cast<size_t>(PQgetlength(res, r, c))));
            }
            rows.push_back(std::move(row));
        }
        PQclear(res);
        return rows;
    }

    Result<void> begin_writing() override
    {
        if (auto r = run("BEGIN", {}); !r) return r.error();
        return {};
    }
    const char* lock_clause() const override { return " FOR UPDATE"; }

    Result<bool> has_table(const std::string& name) override
    {
        const ColumnValue p[] = {name};
        auto rows = run("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND "
                        "table_name = $1",
                        p);
        if (!rows) return rows.error();
        return !rows->empty();
    }

    bool usable() override
    {
        if (PQstatus(c_) == CONNECTION_OK) {
            // A failed statement may have left a transaction open.
            if (PQtransactionStatus(c_) == PQTRANS_INERROR || PQtransactionStatus(c_) == PQTRANS_INTRANS)
                PQclear(PQexec(c_, "ROLLBACK"));
            return PQtransactionStatus(c_) == PQTRANS_IDLE;
        }
        PQreset(c_);
        return PQstatus(c_) == CONNECTION_OK && set_limits(c_);
    }

    static bool set_limits(PGconn* c)
    {
        const std::string ms = std::to_string(ledger_server_timeout.count());
        PGresult* res = PQexec(c, ("SET statement_timeout = " + ms + "; SET lock_timeout = " + ms).c_str());
        const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        return ok;
    }

private:
    PGconn* c_;
};

}  // namespace

std::string uri_for_messages(const std::string& uri)
{
    // scheme://user:password@host/...: the password left out.
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return uri;
    const size_t at = uri.find('@', scheme + 3);
    const size_t slash = uri.find('/', scheme + 3);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return uri;
    const size_t colon = uri.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return uri;
    return uri.substr(0, colon) + uri.substr(at);
}

Result<std::unique_ptr<Db>> open_postgres(const std::string& uri)
{
    // The URI's own settings stand; these bound a connection that does not
    // come, and a server that stops answering.
    const std::string seconds = std::to_string(ledger_server_timeout.count() / 1000);
    const std::string ms = std::to_string(ledger_server_timeout.count());
    // Later keys override earlier ones: the URI, expanded from dbname, last.
    const char* keys[] = {"connect_timeout", "tcp_user_timeout", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "application_name", "dbname", nullptr};
    const char* values[] = {seconds.c_str(), ms.c_str(), "5", "2", "2", "quillan", uri.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (!c || PQstatus(c) != CONNECTION_OK) {
        const std::string why = c ? first_line(PQerrorMessage(c)) : "out of memory";
        PQfinish(c);
        return make_error(Errc::open_failed, "Could not open the ledger " + uri_for_messages(uri) + ": " + why);
    }
    if (!PostgresDb::set_limits(c)) {
        const std::string why = first_line(PQerrorMessage(c));
        PQfinish(c);
        return make_error(Errc::open_failed, "Could not open the ledger " + uri_for_messages(uri) + ": " + why);
    }
    return std::unique_ptr<Db>(std::make_unique<PostgresDb>(c));
}

}  // namespace quillan::detail
