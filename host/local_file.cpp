#include "host/local_file.h"

void local_report_open_read(const char* name, bool opened)
{
    std::printf("opening local file <%s> for reading...\n\r", name);
    std::fputs(opened ? "...OK\n\r" : "Could not open local file for reading...\n\r", stdout);
}

LocalFile local_open_read(const char* name)
{
    LocalFile file(std::fopen(name, "rb"));
    local_report_open_read(name, file != nullptr);
    return file;
}

LocalFile local_open_write(const char* name)
{
    std::printf("opening local file <%s> for writing...\n\r", name);
    return LocalFile(std::fopen(name, "wb"));
}

int32_t local_file_size(std::FILE* file)
{
    const long here = std::ftell(file);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return static_cast<int32_t>(size);
}

bool local_finish(LocalFile& file)
{
    std::FILE* f = file.release();
    if (!f) return true;
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    const bool closed = std::fclose(f) == 0;
    return flushed && closed;
}
