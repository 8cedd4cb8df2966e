// A database the ledger keeps its tables in: statements with $1.. parameters
// and rows of NULL, numbers and text. SQLite and PostgreSQL are the two; the
// ledger's SQL is written once, over this.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ledger/record_columns.h"
#include "quillan/result.h"

namespace quillan::detail {

using Row = std::vector<ColumnValue>;

class Db {
public:
    virtual ~Db() = default;
    // Runs one statement; the rows it returns.
    virtual Result<std::vector<Row>> run(const std::string& sql, std::span<const ColumnValue> params = {}) = 0;
    // Opens a transaction that holds the right to write from its start.
    virtual Result<void> begin_writing() = 0;
    // What makes a SELECT of a chain's head lock it until the transaction ends.
    virtual const char* lock_clause() const = 0;
    // Whether a table of that name exists.
    virtual Result<bool> has_table(const std::string& name) = 0;
    // After a failure: whether the connection is still good, reconnecting
    // once (bounded) when it was not.
    virtual bool usable() = 0;
};

// An SQLite file, created when `create` and missing.
Result<std::unique_ptr<Db>> open_sqlite(const std::string& path, bool create);
// A PostgreSQL connection URI.
Result<std::unique_ptr<Db>> open_postgres(const std::string& uri);
// A URI without its password, for messages.
std::string uri_for_messages(const std::string& uri);

}  // namespace quillan::detail
