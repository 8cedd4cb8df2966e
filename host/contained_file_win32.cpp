// A relative name is taken from the root; the folder it lives in must
// resolve, links and junctions followed, to the root or one below it; the
// last component is opened without following a reparse point and must be a
// plain disk file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <string>

#include "host/contained_file.h"

namespace quillan::detail {

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct HandleCloser {
    HANDLE h;
    ~HandleCloser()
    {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// The final path of an open handle, upper-cased for comparison.
bool final_path(HANDLE h, std::string& out)
{
    char buf[4 * MAX_PATH];
    const DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= sizeof buf) return false;
    out.assign(buf, n);
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    while (out.size() > 1 && out.back() == '\\') out.pop_back();
    return true;
}

bool folder_path(const char* folder, std::string& out)
{
    const HANDLE h = CreateFileA(folder, 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    HandleCloser closer{h};
    return final_path(h, out);
}

// True when `path` is `base` or lies below it.
bool is_beneath(const std::string& path, const std::string& base)
{
    if (path.compare(0, base.size(), base) != 0) return false;
    return path.size() == base.size() || path[base.size()] == '\\' || base.back() == '\\';
}

const char* root_of(const char* root) { return root && *root ? root : "."; }

// The name as the system takes it: a relative one from the root.
std::string from_root(const char* root, const char* name)
{
    const bool absolute = name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
    if (absolute || !root || !*root) return name;
    return std::string(root) + "\\" + name;
}

ContainedResult folder_inside(const char* root, const std::string& name)
{
    const size_t last = name.find_last_of("/\\");
    const std::string folder = last != std::string::npos ? name.substr(0, last) : std::string(".");
    std::string here, there;
    if (!folder_path(root_of(root), here) || !folder_path(folder.empty() ? "\\" : folder.c_str(), there))
        return CONTAINED_FAILED;
    return is_beneath(there, here) ? CONTAINED_OK : CONTAINED_OUTSIDE;
}

// What is at name, a reparse point not followed: OK for a plain file,
// FAILED when nothing is there.
ContainedResult kind_of(const char* name)
{
    const DWORD attr = GetFileAttributesA(name);
    if (attr == INVALID_FILE_ATTRIBUTES) return CONTAINED_FAILED;
    if (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return CONTAINED_NOT_REGULAR;
    return CONTAINED_OK;
}

// The opened handle is a plain disk file, and where it really lies is
// inside the root (a link the attributes did not show).
ContainedResult check_opened(const char* root, HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return CONTAINED_NOT_REGULAR;
    std::string here, there;
    if (!folder_path(root_of(root), here) || !final_path(h, there)) return CONTAINED_FAILED;
    return is_beneath(there, here) ? CONTAINED_OK : CONTAINED_NOT_REGULAR;
}

std::FILE* as_stream(HANDLE h, int flags, const char* mode)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (!f) _close(fd);
    return f;
}

}  // namespace

ContainedResult contained_open_read(const char* root, const char* name, std::FILE** file, uint64_t* size)
{
    *file = nullptr;
    const std::string path = from_root(root, name);
    if (const ContainedResult r = folder_inside(root, path); r != CONTAINED_OK) return r;
    if (const ContainedResult r = kind_of(path.c_str()); r != CONTAINED_OK) return r;
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return CONTAINED_FAILED;
    LARGE_INTEGER length{};
    if (const ContainedResult r = check_opened(root, h); r != CONTAINED_OK || !GetFileSizeEx(h, &length)) {
        CloseHandle(h);
        return r != CONTAINED_OK ? r : CONTAINED_FAILED;
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    *file = as_stream(h, _O_RDONLY, "rb");
    return *file ? CONTAINED_OK : CONTAINED_FAILED;
}

ContainedResult contained_create(const char* root, const char* name, std::FILE** file)
{
    *file = nullptr;
    const std::string path = from_root(root, name);
    const size_t last = path.find_last_of("/\\");
    const std::string folder = last == std::string::npos ? std::string(".") : path.substr(0, last > 0 ? last : 1);
    const std::string leaf = last != std::string::npos ? path.substr(last + 1) : path;
    if (leaf.empty()) return CONTAINED_FAILED;
    if (kind_of(path.c_str()) == CONTAINED_NOT_REGULAR) return CONTAINED_NOT_REGULAR;
    // The folder is opened and checked first, and held without sharing its
    // removal, so that it cannot be swapped for a junction; the file is then
    // created inside that handle, with no path looked up again. Nothing is
    // created before the check, so a refusal leaves nothing behind.
    const HANDLE dir = CreateFileA(folder.c_str(), FILE_TRAVERSE | FILE_ADD_FILE | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
    if (dir == INVALID_HANDLE_VALUE) return CONTAINED_FAILED;
    HandleCloser dir_closer{dir};
    std::string here, there;
    if (!folder_path(root_of(root), here) || !final_path(dir, there)) return CONTAINED_FAILED;
    if (!is_beneath(there, here)) return CONTAINED_OUTSIDE;

    const int n = MultiByteToWideChar(CP_ACP, 0, leaf.c_str(), static_cast<int>(leaf.size()), nullptr, 0);
    if (n <= 0 || n > 32767) return CONTAINED_FAILED;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, leaf.c_str(), static_cast<int>(leaf.size()), wide.data(), n);
    UNICODE_STRING leaf_name;
    leaf_name.Buffer = wide.data();
    leaf_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    leaf_name.MaximumLength = leaf_name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &leaf_name, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        NtCreateFile(&h, GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
                     FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                     FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    constexpr NTSTATUS FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
    if (status == FILE_IS_A_DIRECTORY) return CONTAINED_NOT_REGULAR;
    if (status < 0) return CONTAINED_FAILED;
    // Emptied only now that it is known to be a plain file of the folder.
    if (const ContainedResult r = check_opened(root, h); r != CONTAINED_OK || !SetEndOfFile(h)) {
        CloseHandle(h);
        return r != CONTAINED_OK ? r : CONTAINED_FAILED;
    }
    *file = as_stream(h, _O_WRONLY, "wb");
    return *file ? CONTAINED_OK : CONTAINED_FAILED;
}

ContainedResult contained_remove(const char* root, const char* name)
{
    const std::string path = from_root(root, name);
    if (const ContainedResult r = folder_inside(root, path); r != CONTAINED_OK) return r;
    if (const ContainedResult r = kind_of(path.c_str()); r != CONTAINED_OK) return r;
    // DeleteFile removes files only, and a link itself rather than its target.
    return DeleteFileA(path.c_str()) ? CONTAINED_OK : CONTAINED_FAILED;
}

}  // namespace quillan::detail
