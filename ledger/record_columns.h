// A ledger record as the columns of its table, in one order for the schema,
// the statements, the canonical form and the exports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quillan/ledger.h"

namespace quillan::detail {

enum class ColumnType : uint8_t { text, integer };

struct Column {
    const char* name;  // as the event stream names the same things
    ColumnType type;
    bool required;     // NOT NULL
};

// NULL, a number, or text.
using ColumnValue = std::variant<std::monostate, int64_t, std::string>;

// Every column of the records table; the chain's own (seq, prev_sha256,
// sha256) last.
std::span<const Column> record_columns();
// The record's values in the columns' order.
std::vector<ColumnValue> record_values(const LedgerRecord& r);
// The record the values (in the columns' order) give.
LedgerRecord record_from(std::span<const ColumnValue> values);

// The text whose SHA-256 is a record's own: every column but sha256, as a
// JSON object in the columns' order, without spaces (bytes as they are).
std::string canonical_text(const LedgerRecord& r);

}  // namespace quillan::detail
