#include "app/local_file.h"

FileSlot read_slot;
FileSlot write_slot;

bool local_open_read(const char* name)
{
    std::printf("opening local file <%s> for reading...\n\r", name);
    // An earlier file is closed before the new one opens.
    read_slot.reset();
    read_slot.reset(std::fopen(name, "rb"));
    if (!read_slot) {
        std::printf("Could not open local file for reading...\n\r");
        return false;
    }
    std::printf("...OK\n\r");
    return true;
}

bool local_open_write(const char* name)
{
    std::printf("opening local file <%s> for writing...\n\r", name);
    // Closed first: its buffered bytes must reach it, never a file opened
    // under the same name.
    write_slot.reset();
    write_slot.reset(std::fopen(name, "wb"));
    return write_slot != nullptr;
}

int32_t local_file_size(std::FILE* file)
{
    const long here = std::ftell(file);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return static_cast<int32_t>(size);
}

void local_close_read() { read_slot.reset(); }
void local_close_write() { write_slot.reset(); }

bool local_finish_write()
{
    std::FILE* f = write_slot.release();
    if (!f) return true;
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    const bool closed = std::fclose(f) == 0;
    return flushed && closed;
}
