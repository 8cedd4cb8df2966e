// The frame link inside a session, for the library's own layers (and its
// tests); not installed, so that the public headers stay free of it.
#pragma once

#include "link/late_replies.h"
#include "link/link.h"
#include "quillan/session.h"

struct quillan::Session::Core {
    Link link;
    bool version_answered = false;  // the peer has answered a version query in this session
    LateReplies late;               // replies of requests that were never taken, which may still come
};

inline Link& session_link(quillan::Session& session) { return session_core(session).link; }
