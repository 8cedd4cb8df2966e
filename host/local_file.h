// Local files: opened with the program's messages, owned by whoever opened
// them, so that each is closed exactly once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using LocalFile = std::unique_ptr<std::FILE, FileCloser>;

// The lines an open for reading prints, for a file that was opened earlier.
void local_report_open_read(const char* name, bool opened);
// Binary read; prints the opening line and "...OK" or the failure. Empty on failure.
LocalFile local_open_read(const char* name);
// Binary write, truncating; prints the opening line. Empty on failure.
LocalFile local_open_write(const char* name);
int32_t local_file_size(std::FILE* file);
// Closes the file, if any; false when some of what was written to it did not
// reach it (a full disk shows only at the flush or the close).
bool local_finish(LocalFile& file);
