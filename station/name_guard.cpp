#include "station/name_guard.h"

#include <array>
#include <cstring>
#include <string_view>

namespace quillan::detail {

namespace {

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Names that Windows takes for a device in any folder, whatever follows a
// dot: refused everywhere, so that what a master may do does not depend on
// which system serves.
constexpr std::array<std::string_view, 6> DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

bool equals_upper(std::string_view stem, std::string_view device)
{
    if (stem.size() != device.size()) return false;
    for (size_t i = 0; i < stem.size(); ++i)
        if (upper(stem[i]) != device[i]) return false;
    return true;
}

// The component [start, end) is a device name, alone or with an extension
// (trailing blanks before the dot count as nothing, as they do on Windows).
bool is_device_name(const char* start, const char* end)
{
    const char* dot = static_cast<const char*>(std::memchr(start, '.', static_cast<size_t>(end - start)));
    std::string_view stem(start, static_cast<size_t>((dot ? dot : end) - start));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view device : DEVICE_NAMES)
        if (equals_upper(stem, device)) return true;
    return stem.size() == 4 && (equals_upper(stem.substr(0, 3), "COM") || equals_upper(stem.substr(0, 3), "LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool remote_name_allowed(const char* name)
{
    if (is_separator(name[0])) return false;
    // A drive prefix ("C:x") or an alternate data stream ("a:s").
    if (std::strchr(name, ':')) return false;
    // Walk the components; a component is the text between separators.
    const char* start = name;
    for (const char* p = name;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (p - start == 2 && start[0] == '.' && start[1] == '.') return false;
            if (is_device_name(start, p)) return false;
            if (*p == '\0') return true;
            start = p + 1;
        }
    }
}

}  // namespace quillan::detail
