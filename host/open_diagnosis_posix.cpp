// Linux: why a port could not be opened, from the device's inode, the user
// database and /proc.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/errno_text.h"
#include "host/open_diagnosis.h"

namespace quillan::detail {

namespace {

std::string comm_of(const std::string& proc_root, int pid)
{
    std::ifstream in(proc_root + "/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Holders of a flock on the inode, from <proc>/locks:
// "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF" (device numbers in hex).
std::vector<int> lock_holders(const std::string& proc_root, const struct stat& st)
{
    std::vector<int> pids;
    std::ifstream in(proc_root + "/locks");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
        std::istringstream f(line);
        std::string id, kind, mode, access, where;
        int pid = 0;
        if (!(f >> id >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) pids.push_back(pid);
    }
    return pids;
}

// Processes with a descriptor of the device open; those whose /proc entries
// this user may not read stay unseen.
std::vector<int> fd_holders(const std::string& proc_root, const struct stat& st)
{
    std::vector<int> pids;
    DIR* proc = opendir(proc_root.c_str());
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const std::string fd_dir = proc_root + "/" + e->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;
        while (dirent* f = readdir(fds)) {
            struct stat t{};
            if (f->d_name[0] == '.' || stat((fd_dir + "/" + f->d_name).c_str(), &t) != 0) continue;
            if (S_ISCHR(t.st_mode) && t.st_rdev == st.st_rdev) {
                pids.push_back(static_cast<int>(pid));
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return pids;
}

// The user database's entries, by the reentrant calls: several ports may
// fail to open at once, each on its own thread.
template <class Entry, class Id, class Lookup>
bool look_up(Lookup lookup, Id id, Entry& entry, std::vector<char>& buffer)
{
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int err = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return err == 0 && found != nullptr;
    }
}

std::string user_name(uid_t uid)
{
    passwd pw{};
    std::vector<char> buffer;
    return look_up(getpwuid_r, uid, pw, buffer) ? pw.pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    group gr{};
    std::vector<char> buffer;
    return look_up(getgrgid_r, gid, gr, buffer) ? gr.gr_name : std::to_string(gid);
}

// Whether the user database lists the user in the group (a session started
// before the user joined does not carry it yet).
bool listed_in_group(uid_t uid, gid_t gid)
{
    passwd pw{};
    std::vector<char> buffer;
    if (!look_up(getpwuid_r, uid, pw, buffer)) return false;
    const std::string name = pw.pw_name;
    const gid_t primary = pw.pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

std::vector<PortHolder> port_holders(const std::string& path, const std::string& proc_root)
{
    std::vector<PortHolder> holders;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return holders;
    // The lock names the program that holds the port exclusively; without
    // one (TIOCEXCL alone), every process with the device open is a suspect.
    std::vector<int> pids = lock_holders(proc_root, st);
    if (pids.empty() && S_ISCHR(st.st_mode)) pids = fd_holders(proc_root, st);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    for (int pid : pids)
        if (pid != static_cast<int>(getpid())) holders.push_back({pid, comm_of(proc_root, pid)});
    return holders;
}

OpenDiagnosis diagnose_open_failure(const std::string& path, const OpenError& error)
{
    OpenDiagnosis d;
    d.fault = error.fault;
    d.system_text = errno_text(error.code);
    switch (error.fault) {
    case OpenFault::NOT_FOUND: d.ports = quillan::list_ports(); break;
    case OpenFault::PERMISSION: {
        struct stat st{};
        if (stat(path.c_str(), &st) != 0) break;
        d.owner = user_name(st.st_uid);
        d.group = group_name(st.st_gid);
        d.mode = st.st_mode & 07777;
        d.group_grants = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        d.user = user_name(geteuid());
        d.user_listed = listed_in_group(geteuid(), st.st_gid);
        break;
    }
    case OpenFault::IN_USE: d.holders = port_holders(path, "/proc"); break;
    default: break;
    }
    return d;
}

}  // namespace quillan::detail
