// Local files, owned by whoever opened them, so that each is closed exactly once.
#pragma once

#include <cstdio>
#include <memory>

namespace quillan::detail {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using LocalFile = std::unique_ptr<std::FILE, FileCloser>;

// Closes the file, if any; false when some of what was written to it did not
// reach it (a full disk shows only at the flush or the close).
bool local_finish(LocalFile& file);

}  // namespace quillan::detail
