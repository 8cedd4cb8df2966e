/*
 * Walks a directory stream and hands each name to the callback; the owning pointer closes the
 * stream on every way out.
 */
#include <dirent.h>

#include <memory>

#include "host/dir_listing.h"

namespace quillan::detail {

namespace {
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
}  // namespace

bool dir_enumerate(const char* path, DirEntryFn fn, void* context)
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(path));
    if (!dir) return false;
    while (const dirent* e = readdir(dir.get())) fn(e->d_name, context);
    return true;
}

}  // namespace quillan::detail
