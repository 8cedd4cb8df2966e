// The root is opened first, then the folder a name lives in beneath it
// (openat2 with RESOLVE_BENEATH; for an absolute link, or on kernels without
// openat2, the opened folder's place is checked from its handle); the last
// component is then reached from that folder without following a link.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "host/contained_file.h"

namespace quillan::detail {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) close(fd);
    }
};

// Kernels before 5.6 (or a sandbox) do not know openat2. Serving sessions
// on several threads may find it out at once.
std::atomic<bool> have_openat2{true};

// True when the open folder is the root or lies below it. The walk goes up
// from the handle itself, so what was opened is what is judged.
bool folder_beneath(int root, int folder)
{
    struct stat here {};
    if (fstat(root, &here) != 0) return false;
    int at = dup(folder);
    // A bound on the depth, should the tree change under the walk.
    for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
        struct stat st {};
        if (fstat(at, &st) != 0) break;
        if (st.st_dev == here.st_dev && st.st_ino == here.st_ino) {
            close(at);
            return true;
        }
        const int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat up_st {};
        // The root is its own parent.
        const bool no_parent =
            up < 0 || fstat(up, &up_st) != 0 || (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino);
        close(at);
        at = up;
        if (no_parent) break;
    }
    if (at >= 0) close(at);
    return false;
}

// Keeps the folder only if it lies beneath the root; EXDEV if not.
int kept_if_beneath(int root, int fd)
{
    if (fd < 0 || folder_beneath(root, fd)) return fd;
    close(fd);
    errno = EXDEV;
    return -1;
}

// The folder part of name, opened as a path handle beneath the root. -1
// with errno set; EXDEV when it leads outside.
int open_folder(int root, const std::string& folder)
{
    if (have_openat2) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = syscall(SYS_openat2, root, folder.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EXDEV) {
            // An absolute link (never beneath to the kernel) may still lead
            // back inside: where the opened folder really is decides.
            how.resolve = RESOLVE_NO_MAGICLINKS;
            return kept_if_beneath(root, static_cast<int>(syscall(SYS_openat2, root, folder.c_str(), &how, sizeof how)));
        }
        if (errno != ENOSYS && errno != EPERM) return -1;
        have_openat2.store(false);
    }
    return kept_if_beneath(root, openat(root, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

struct Split {
    std::string folder;
    std::string last;
};

Split split_name(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    if (!slash) return {".", name};
    if (slash == name) return {"/", slash + 1};
    return {std::string(name, slash), slash + 1};
}

// The folder's handle, or the result that ends the call.
ContainedResult folder_of(const char* root, const char* name, Split& parts, int& fd)
{
    parts = split_name(name);
    const int top = open(root && *root ? root : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return CONTAINED_FAILED;
    FdCloser top_closer{top};
    fd = open_folder(top, parts.folder);
    if (fd >= 0) return CONTAINED_OK;
    return errno == EXDEV ? CONTAINED_OUTSIDE : CONTAINED_FAILED;
}

// What is at `last` in the folder, links not followed: OK for a regular
// file, FAILED with errno ENOENT when nothing is there.
ContainedResult kind_of(int folder, const std::string& last)
{
    struct stat st {};
    if (fstatat(folder, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return CONTAINED_FAILED;
    return S_ISREG(st.st_mode) ? CONTAINED_OK : CONTAINED_NOT_REGULAR;
}

// Opens `last` without following a link and without waiting (a FIFO or a
// device swapped in after the look is caught by the second look).
ContainedResult open_last(int folder, const std::string& last, int flags, int& fd)
{
    fd = openat(folder, last.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return errno == ELOOP ? CONTAINED_NOT_REGULAR : CONTAINED_FAILED;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fd = -1;
        return CONTAINED_NOT_REGULAR;
    }
    // Reads and writes of a regular file never wait; clear the flag anyway.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return CONTAINED_OK;
}

}  // namespace

ContainedResult contained_open_read(const char* root, const char* name, std::FILE** file, uint64_t* size)
{
    *file = nullptr;
    Split parts;
    int dir = -1;
    if (const ContainedResult r = folder_of(root, name, parts, dir); r != CONTAINED_OK) return r;
    FdCloser dir_closer{dir};
    if (const ContainedResult r = kind_of(dir, parts.last); r != CONTAINED_OK) return r;
    int fd = -1;
    if (const ContainedResult r = open_last(dir, parts.last, O_RDONLY, fd); r != CONTAINED_OK) return r;
    struct stat st {};
    fstat(fd, &st);
    *size = static_cast<uint64_t>(st.st_size);
    *file = fdopen(fd, "rb");
    if (!*file) {
        close(fd);
        return CONTAINED_FAILED;
    }
    return CONTAINED_OK;
}

ContainedResult contained_create(const char* root, const char* name, std::FILE** file)
{
    *file = nullptr;
    Split parts;
    int dir = -1;
    if (const ContainedResult r = folder_of(root, name, parts, dir); r != CONTAINED_OK) return r;
    FdCloser dir_closer{dir};
    const ContainedResult kind = kind_of(dir, parts.last);
    if (kind == CONTAINED_NOT_REGULAR || (kind == CONTAINED_FAILED && errno != ENOENT)) return kind;
    int fd = -1;
    if (const ContainedResult r = open_last(dir, parts.last, O_WRONLY | O_CREAT, fd); r != CONTAINED_OK) return r;
    // Emptied only now that it is known to be a regular file of the folder.
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return CONTAINED_FAILED;
    }
    *file = fdopen(fd, "wb");
    if (!*file) {
        close(fd);
        return CONTAINED_FAILED;
    }
    return CONTAINED_OK;
}

ContainedResult contained_remove(const char* root, const char* name)
{
    Split parts;
    int dir = -1;
    if (const ContainedResult r = folder_of(root, name, parts, dir); r != CONTAINED_OK) return r;
    FdCloser dir_closer{dir};
    if (const ContainedResult r = kind_of(dir, parts.last); r != CONTAINED_OK) return r;
    // Without AT_REMOVEDIR a folder is never removed.
    return unlinkat(dir, parts.last.c_str(), 0) == 0 ? CONTAINED_OK : CONTAINED_FAILED;
}

}  // namespace quillan::detail
