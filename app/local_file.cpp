#include "app/local_file.h"

FileSlot read_slot;
FileSlot write_slot;

bool local_open_read(const char* name)
{
    std::printf("opening local file <%s> for reading...\n\r", name);
    read_slot.reset(std::fopen(name, "rb"));  // an earlier file is closed first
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
