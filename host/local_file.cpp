/*
 * Takes the handle from its owner first, so that it is closed once, even after a failed flush; no
 * file counts as success.
 */
#include "host/local_file.h"

namespace quillan::detail {

bool local_finish(LocalFile& file)
{
    std::FILE* f = file.release();
    if (!f) return true;
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    const bool closed = std::fclose(f) == 0;
    return flushed && closed;
}

}  // namespace quillan::detail
