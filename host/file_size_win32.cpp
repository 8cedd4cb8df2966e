/*
 * Asks the system for the size through the handle under the stream, so the position stays put; a
 * stream without a handle gives UINT64_MAX.
 */
#include <io.h>
#include <windows.h>

#include "host/file_size.h"

namespace quillan::detail {

uint64_t file_size64(std::FILE* file)
{
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    LARGE_INTEGER size{};
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size) || size.QuadPart < 0) return UINT64_MAX;
    return static_cast<uint64_t>(size.QuadPart);
}

}  // namespace quillan::detail
