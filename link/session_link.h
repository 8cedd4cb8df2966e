// The frame link inside a session, for the library's own layers (and its
// tests); not installed, so that the public headers stay free of it.
#pragma once

#include <atomic>

#include "link/late_replies.h"
#include "link/link.h"
#include "quillan/session.h"

struct quillan::Session::Core {
    detail::Link link;
    // A reply has been proven to answer its request in this session: what an
    // earlier session left on the line has come and gone.
    bool sure = false;
    detail::LateReplies late;  // replies of attempts that were never taken, which may still come
    bool loss_told = false;         // event::PortLost has gone to the reporter
    std::atomic<bool> stopped{false};  // Session::interrupt: a port_lost that follows is no loss
};

namespace quillan::detail {

// The port_lost error of the session's link; the first one that is no stop
// on purpose is told to the reporter as event::PortLost.
quillan::Error session_lost_error(quillan::Session& session);

inline Link& session_link(quillan::Session& session) { return session_core(session).link; }

}  // namespace quillan::detail
