// The two local file slots: the file open for reading and the one open for
// writing. A slot owns its file, so a file is closed exactly once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileSlot = std::unique_ptr<std::FILE, FileCloser>;

extern FileSlot read_slot;
extern FileSlot write_slot;

bool local_open_read(const char* name);
bool local_open_write(const char* name);
int32_t local_file_size(std::FILE* file);
void local_close_read();
void local_close_write();
// Closes the file in write_slot, if any; false when some of what was written
// to it did not reach it (a full disk shows only at the flush or the close).
bool local_finish_write();
