// What tells one state of a file from another without reading it: which file
// it is, its size and when it last changed. Equal stamps: the same bytes, as
// far as the file system tells.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quillan::detail {

struct FileStamp {
    uint64_t device = 0;
    uint64_t file = 0;  // inode, or the file index on Windows
    uint64_t size = 0;
    int64_t modified = 0;  // in the system's finest unit
    int64_t changed = 0;   // status change, where the system keeps one

    bool operator==(const FileStamp&) const = default;
};

// False when the system cannot tell.
bool file_stamp(std::FILE* file, FileStamp& stamp);
// The same for a path, without opening it (a device node: which one, and
// when it was made); false when there is no such file or the system cannot tell.
bool path_stamp(const char* path, FileStamp& stamp);

}  // namespace quillan::detail
