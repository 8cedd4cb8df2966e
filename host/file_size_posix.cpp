/*
 * Asks the system for the size through the descriptor, so the stream's position stays where it
 * was.
 */
#include <sys/stat.h>

#include "host/file_size.h"

namespace quillan::detail {

uint64_t file_size64(std::FILE* file)
{
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return UINT64_MAX;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace quillan::detail
