/*
 * Builds JSON text by appending to a string. The methods that add a field call key, which places
 * the comma and the quoted name, then append the value and return the object so that calls chain.
 * Keys and texts pass through append_json_string, which checks bytes from 0x80 up with
 * utf8_sequence. The body is kept without its braces, so merge can join two objects by plain
 * appending.
 */
#include "report/json_object.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0: no overlong forms,
// no surrogates, nothing above U+10FFFF.
size_t utf8_sequence(std::string_view s, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // The narrowed second byte does the strict part: E0 80 80 would be overlong, and ED A0 80
        // a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Comes before any later byte is read, as the text may end in the middle of a sequence.
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        if (b >= 0x80) {
            const size_t n = utf8_sequence(s, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(b));
                out += esc;
            } else {
                out += static_cast<char>(b);
            }
        }
        ++i;
    }
    out += '"';
}

void JsonObject::key(std::string_view k)
{
    if (!body_.empty()) body_ += ',';
    append_json_string(body_, k);
    body_ += ':';
}

JsonObject& JsonObject::text(std::string_view k, std::string_view value)
{
    key(k);
    append_json_string(body_, value);
    return *this;
}

JsonObject& JsonObject::count(std::string_view k, uint64_t value)
{
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::integer(std::string_view k, int64_t value)
{
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::number(std::string_view k, double value)
{
    key(k);
    // JSON has no spelling for NaN or infinity; printf would write nan or inf.
    if (!std::isfinite(value)) value = 0.0;
    // The longest plain form is a sign, 15 digits, the point and 6 decimals, 23 characters; the
    // exponent form takes at most 24.
    char text[40];
    // Microseconds in plain notation; only absurd magnitudes need an exponent.
    std::snprintf(text, sizeof text, std::fabs(value) < 1e15 ? "%.6f" : "%.17g", value);
    body_ += text;
    return *this;
}

JsonObject& JsonObject::flag(std::string_view k, bool value)
{
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::null(std::string_view k)
{
    key(k);
    body_ += "null";
    return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view json)
{
    key(k);
    body_ += json;
    return *this;
}

JsonObject& JsonObject::merge(const JsonObject& other)
{
    // Without this return, an empty `other` would leave a comma with no field after it.
    if (other.body_.empty()) return *this;
    if (!body_.empty()) body_ += ',';
    body_ += other.body_;
    return *this;
}
