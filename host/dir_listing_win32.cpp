/*
 * Turns the path into a wildcard pattern and hands each match to the callback; the search handle
 * is closed on leaving, once a search has begun.
 */
#include <windows.h>

#include <string>

#include "host/dir_listing.h"

namespace quillan::detail {

namespace {
struct FindCloser {
    HANDLE h;
    ~FindCloser() { FindClose(h); }
};
}  // namespace

bool dir_enumerate(const char* path, DirEntryFn fn, void* context)
{
    std::string pattern = path;
    if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA entry{};
    HANDLE h = FindFirstFileA(pattern.c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;  // a drive root may be empty
    FindCloser closer{h};
    // The first entry came with FindFirstFileA, so it is handed over before the next one is asked
    // for.
    do fn(entry.cFileName, context);
    while (FindNextFileA(h, &entry));
    return true;
}

}  // namespace quillan::detail
