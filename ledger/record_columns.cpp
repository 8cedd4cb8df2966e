#include "ledger/record_columns.h"

#include <array>
#include <cstdio>

namespace quillan::detail {

namespace {

using T = ColumnType;

constexpr std::array<Column, 37> COLUMNS = {{
    {"uuid", T::text, true},
    {"station", T::text, true},
    {"started_ms", T::integer, true},
    {"ended_ms", T::integer, true},
    {"operation", T::text, true},
    {"options", T::text, true},
    {"operator", T::text, true},
    {"quillan_version", T::text, true},
    {"port", T::text, true},
    {"usb_id", T::text, false},
    {"usb_serial", T::text, false},
    {"board_id", T::text, false},
    {"version_before", T::text, false},
    {"version_after", T::text, false},
    {"image_name", T::text, false},
    {"image_format", T::text, false},
    {"image_start", T::integer, false},
    {"image_end", T::integer, false},
    {"image_size", T::integer, false},
    {"image_sha256", T::text, false},
    {"image_crc32", T::integer, false},
    {"output_sha256", T::text, false},
    {"status", T::integer, true},
    {"error", T::text, false},
    {"steps", T::text, true},  // the failed steps' names, separated by spaces
    {"message", T::text, false},
    {"requests", T::integer, true},
    {"retries", T::integer, true},
    {"fences", T::integer, true},
    {"foreign_replies", T::integer, true},
    {"bad_frames", T::integer, true},
    {"bytes_out", T::integer, true},
    {"bytes_in", T::integer, true},
    {"duration_ms", T::integer, true},
    {"seq", T::integer, true},
    {"prev_sha256", T::text, true},
    {"sha256", T::text, true},
}};

ColumnValue text(const std::string& s) { return s.empty() ? ColumnValue{} : ColumnValue{s}; }
ColumnValue required_text(const std::string& s) { return ColumnValue{s}; }
ColumnValue number(int64_t v) { return v < 0 ? ColumnValue{} : ColumnValue{v}; }
ColumnValue required_number(int64_t v) { return ColumnValue{v}; }
ColumnValue count(uint64_t v) { return ColumnValue{static_cast<int64_t>(v)}; }

std::string text_of(const ColumnValue& v)
{
    const auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string();
}
int64_t number_of(const ColumnValue& v, int64_t none = -1)
{
    const auto* n = std::get_if<int64_t>(&v);
    return n ? *n : none;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : " ") + p;
    return s;
}

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> parts;
    for (size_t from = 0; from < s.size();) {
        size_t end = s.find(' ', from);
        if (end == std::string::npos) end = s.size();
        if (end > from) parts.push_back(s.substr(from, end - from));
        from = end + 1;
    }
    return parts;
}

void append_json_text(std::string& out, const std::string& s)
{
    out += '"';
    for (const unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

std::string json_of(const LedgerRecord& r)
{
    const auto values = record_values(r);
    std::string out = "{";
    for (size_t i = 0; i < COLUMNS.size(); ++i) {
        const std::string_view name = COLUMNS[i].name;
        if (name == "sha256") continue;
        if (out.size() > 1) out += ',';
        append_json_text(out, COLUMNS[i].name);
        out += ':';
        if (const auto* n = std::get_if<int64_t>(&values[i])) out += std::to_string(*n);
        else if (const auto* s = std::get_if<std::string>(&values[i])) append_json_text(out, *s);
        else out += "null";
    }
    return out + "}";
}

}  // namespace

std::span<const Column> record_columns() { return COLUMNS; }

std::vector<ColumnValue> record_values(const LedgerRecord& r)
{
    return {
        required_text(r.uuid),
        required_text(r.station),
        required_number(r.started_ms),
        required_number(r.ended_ms),
        required_text(r.operation),
        required_text(r.options),
        required_text(r.operator_name),
        required_text(r.quillan_version),
        required_text(r.port),
        text(r.usb_id),
        text(r.usb_serial),
        text(r.board_id),
        text(r.version_before),
        text(r.version_after),
        text(r.image_name),
        text(r.image_format),
        number(r.image_start),
        number(r.image_end),
        number(r.image_size),
        text(r.image_sha256),
        number(r.image_crc32),
        text(r.output_sha256),
        required_number(r.status),
        text(r.error),
        required_text(joined(r.steps)),
        text(r.message),
        count(r.link.requests),
        count(r.link.retries),
        count(r.link.fences),
        count(r.link.foreign_replies),
        count(r.link.bad_frames),
        count(r.link.bytes_out),
        count(r.link.bytes_in),
        required_number(r.duration_ms),
        required_number(r.seq),
        required_text(r.prev_sha256),
        required_text(r.sha256),
    };
}

LedgerRecord record_from(std::span<const ColumnValue> v)
{
    LedgerRecord r;
    if (v.size() != COLUMNS.size()) return r;
    size_t i = 0;
    r.uuid = text_of(v[i++]);
    r.station = text_of(v[i++]);
    r.started_ms = number_of(v[i++], 0);
    r.ended_ms = number_of(v[i++], 0);
    r.operation = text_of(v[i++]);
    r.options = text_of(v[i++]);
    r.operator_name = text_of(v[i++]);
    r.quillan_version = text_of(v[i++]);
    r.port = text_of(v[i++]);
    r.usb_id = text_of(v[i++]);
    r.usb_serial = text_of(v[i++]);
    r.board_id = text_of(v[i++]);
    r.version_before = text_of(v[i++]);
    r.version_after = text_of(v[i++]);
    r.image_name = text_of(v[i++]);
    r.image_format = text_of(v[i++]);
    r.image_start = number_of(v[i++]);
    r.image_end = number_of(v[i++]);
    r.image_size = number_of(v[i++]);
    r.image_sha256 = text_of(v[i++]);
    r.image_crc32 = number_of(v[i++]);
    r.output_sha256 = text_of(v[i++]);
    r.status = static_cast<int>(number_of(v[i++], 3));
    r.error = text_of(v[i++]);
    r.steps = split(text_of(v[i++]));
    r.message = text_of(v[i++]);
    r.link.requests = static_cast<uint64_t>(number_of(v[i++], 0));
    r.link.retries = static_cast<uint64_t>(number_of(v[i++], 0));
    r.link.fences = static_cast<uint64_t>(number_of(v[i++], 0));
    r.link.foreign_replies = static_cast<uint64_t>(number_of(v[i++], 0));
    r.link.bad_frames = static_cast<uint64_t>(number_of(v[i++], 0));
    r.link.bytes_out = static_cast<uint64_t>(number_of(v[i++], 0));
    r.link.bytes_in = static_cast<uint64_t>(number_of(v[i++], 0));
    r.duration_ms = number_of(v[i++], 0);
    r.seq = number_of(v[i++], 0);
    r.prev_sha256 = text_of(v[i++]);
    r.sha256 = text_of(v[i++]);
    return r;
}

std::string canonical_text(const LedgerRecord& r) { return json_of(r); }

}  // namespace quillan::detail

std::vector<quillan::LedgerField> quillan::ledger_fields(const LedgerRecord& r)
{
    using namespace quillan::detail;
    const auto values = record_values(r);
    std::vector<LedgerField> fields;
    for (size_t i = 0; i < COLUMNS.size(); ++i) {
        LedgerField f{COLUMNS[i].name, std::nullopt, COLUMNS[i].type == ColumnType::integer};
        if (const auto* n = std::get_if<int64_t>(&values[i])) f.value = std::to_string(*n);
        else if (const auto* t = std::get_if<std::string>(&values[i])) f.value = *t;
        fields.push_back(std::move(f));
    }
    return fields;
}
