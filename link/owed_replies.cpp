#include "link/owed_replies.h"

#include <map>
#include <mutex>

#include "host/file_stamp.h"

namespace quillan::detail {

namespace {

struct Kept {
    LateReplies late;
    // The device node the port was, when it is one: a node made anew since
    // (a USB adapter plugged in again, a new pty of the same name) is
    // another line, on which no reply of the old one can come.
    bool stamped = false;
    FileStamp stamp;
};

// Sessions on several ports run in threads of their own; a port's sessions
// follow one another.
std::mutex kept_mutex;
std::map<std::string, Kept>& kept()
{
    static std::map<std::string, Kept> owed;
    return owed;
}

Kept identity_of(const std::string& port)
{
    Kept k;
    k.stamped = path_stamp(port.c_str(), k.stamp);
    return k;
}

// Writes change a tty's times of access and modification, not its status change.
bool same_node(const Kept& a, const Kept& b)
{
    if (a.stamped != b.stamped) return false;
    return !a.stamped ||
           (a.stamp.device == b.stamp.device && a.stamp.file == b.stamp.file && a.stamp.changed == b.stamp.changed);
}

}  // namespace

// The node is looked at only where something is owed: most sessions open
// and close on a port nothing is owed on.
LateReplies owed_replies_recall(const std::string& port)
{
    Kept was;
    {
        const std::lock_guard<std::mutex> lock(kept_mutex);
        const auto it = kept().find(port);
        if (it == kept().end()) return {};
        was = it->second;
    }
    return same_node(was, identity_of(port)) ? was.late : LateReplies{};
}

void owed_replies_keep(const std::string& port, const LateReplies& late)
{
    if (!late.any()) {
        const std::lock_guard<std::mutex> lock(kept_mutex);
        kept().erase(port);
        return;
    }
    Kept k = identity_of(port);
    k.late = late;
    const std::lock_guard<std::mutex> lock(kept_mutex);
    kept()[port] = k;
}

}  // namespace quillan::detail
