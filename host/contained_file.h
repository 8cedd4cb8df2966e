// Files of one folder (`root`; empty: the working folder), reached so that
// nothing outside it is touched: a name is taken from the root, a name whose
// folders lead out of it is refused, a link as the last component is never
// followed, and only regular files are opened, created or removed. No call
// waits on the file it looks at.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quillan::detail {

enum ContainedResult : uint8_t {
    CONTAINED_OK = 0,
    CONTAINED_FAILED = 1,       // missing, no permission, no room
    CONTAINED_OUTSIDE = 2,      // its folders resolve outside the root
    CONTAINED_NOT_REGULAR = 3,  // a folder, link, FIFO, device or socket
};

// Opens an existing regular file for binary reading; size receives its length.
ContainedResult contained_open_read(const char* root, const char* name, std::FILE** file, uint64_t* size);
// Creates a regular file, or empties an existing one, for binary writing.
ContainedResult contained_create(const char* root, const char* name, std::FILE** file);
// Removes a regular file; never a folder or anything else.
ContainedResult contained_remove(const char* root, const char* name);

}  // namespace quillan::detail
