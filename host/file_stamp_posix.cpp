/*
 * Fills a stamp from the system's stat record, reached through an open stream or a path; both ways
 * share one conversion, so their stamps can be compared with each other.
 */
#include <sys/stat.h>

#include "host/file_stamp.h"

namespace quillan::detail {

namespace {

bool stamp_of(const struct stat& st, FileStamp& stamp)
{
    if (st.st_size < 0) return false;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.file = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<uint64_t>(st.st_size);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    stamp.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

}  // namespace

bool file_stamp(std::FILE* file, FileStamp& stamp)
{
    struct stat st {};
    return fstat(fileno(file), &st) == 0 && stamp_of(st, stamp);
}

bool path_stamp(const char* path, FileStamp& stamp)
{
    struct stat st {};
    // Symbolic links are followed, so the stamp is that of the target.
    return ::stat(path, &st) == 0 && stamp_of(st, stamp);
}

}  // namespace quillan::detail
