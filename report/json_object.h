// One JSON object built field by field, for the event stream. Strings are
// taken as bytes: whatever a board or a file name holds, the text stays
// valid JSON (see append_json_string).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends `bytes` as a JSON string literal, quotes included. Control bytes,
// quotes and backslashes are escaped; bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view bytes);

class JsonObject {
public:
    JsonObject& text(std::string_view key, std::string_view value);
    JsonObject& count(std::string_view key, uint64_t value);
    JsonObject& integer(std::string_view key, int64_t value);
    JsonObject& number(std::string_view key, double value);  // not finite: 0
    JsonObject& flag(std::string_view key, bool value);
    JsonObject& null(std::string_view key);
    // A value already in JSON (an array or object built by the caller).
    JsonObject& raw(std::string_view key, std::string_view json);
    // The fields of `other` after these.
    JsonObject& merge(const JsonObject& other);

    std::string str() const { return "{" + body_ + "}"; }
    bool empty() const { return body_.empty(); }

private:
    void key(std::string_view k);
    std::string body_;
};
