// What the sessions of this process left owed on each port: a session
// opened on a port takes over the late replies its predecessor may still
// get, so that it counts them off before it takes a reply of their kind.
#pragma once

#include <string>

#include "link/late_replies.h"

namespace quillan::detail {

// What the last session on this port (by its transport's name) left; none
// when no session of this process has closed on it, or the port's device
// node has been made anew since.
LateReplies owed_replies_recall(const std::string& port);
void owed_replies_keep(const std::string& port, const LateReplies& late);

}  // namespace quillan::detail
