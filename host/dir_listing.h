// Enumeration of a directory's entries, one platform file each
// (dir_listing_posix.cpp, dir_listing_win32.cpp).
#pragma once

namespace quillan::detail {

// Called once per entry, in the order the system yields them.
using DirEntryFn = void (*)(const char* name, void* context);

// Calls fn for every entry of the directory at path, "." and ".." included
// when the system yields them. False when the directory cannot be read.
bool dir_enumerate(const char* path, DirEntryFn fn, void* context);

}  // namespace quillan::detail
