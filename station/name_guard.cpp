#include "station/name_guard.h"

namespace {

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool remote_name_allowed(const char* name)
{
    if (is_separator(name[0])) return false;
    if (is_letter(name[0]) && name[1] == ':') return false;
    // Walk the components; a component is the text between separators.
    const char* start = name;
    for (const char* p = name;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (p - start == 2 && start[0] == '.' && start[1] == '.') return false;
            if (*p == '\0') return true;
            start = p + 1;
        }
    }
}
