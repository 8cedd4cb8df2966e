#include "host/errno_text.h"

#include <cstdio>
#include <cstring>

namespace quillan::detail {

namespace {

// strerror_r comes in two kinds: GNU's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char* text_of(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* text_of(int failed, const char* buffer) { return failed == 0 ? buffer : nullptr; }

}  // namespace

std::string errno_text(int code)
{
    char buffer[256] = {};
#ifdef _WIN32
    const char* text = strerror_s(buffer, sizeof buffer, code) == 0 ? buffer : nullptr;
#else
    const char* text = text_of(strerror_r(code, buffer, sizeof buffer), buffer);
#endif
    if (text && *text) return text;
    std::snprintf(buffer, sizeof buffer, "error %d", code);
    return buffer;
}

}  // namespace quillan::detail
