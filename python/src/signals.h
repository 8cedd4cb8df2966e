// quillan._core's signals: Ctrl-C on the main thread ends a call's wait,
// and SIGTERM and SIGHUP, left at their default, put every port back first.
#pragma once

#include "quillan/session.h"

namespace quillan_py {

// Installed for one call on the main thread, when Python handles SIGINT
// itself (not when it is ignored or left to end the process): SIGINT stops
// the session (a stop on purpose, which the progress does not see as a lost
// port), so that the wait ends, and calls Python's own handler, so that
// KeyboardInterrupt follows once the GIL is back.
class SigintGuard {
public:
    explicit SigintGuard(quillan::Session& session);
    ~SigintGuard() { restore(); }
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;
    void restore();
    bool fired() const { return fired_; }

private:
    bool installed_ = false;
    bool fired_ = false;
};

// Once, when the first session opens: only signals left at their default.
void guard_ending_signals();

}  // namespace quillan_py
