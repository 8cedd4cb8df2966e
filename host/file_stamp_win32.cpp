#include <io.h>
#include <windows.h>

#include "host/file_stamp.h"

namespace quillan::detail {

bool file_stamp(std::FILE* file, FileStamp& stamp)
{
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return false;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.file = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    stamp.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    stamp.modified = static_cast<int64_t>(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                          info.ftLastWriteTime.dwLowDateTime);
    stamp.changed = 0;
    return true;
}

// A COM port is no file to stamp: its sessions are told apart by name alone.
bool path_stamp(const char*, FileStamp&) { return false; }

}  // namespace quillan::detail
