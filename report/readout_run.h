// A read-out as the command line and the page run it: the memory read (into
// a file, into the page's memory), then the application started, whatever
// the read-out came to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "quillan/result.h"
#include "quillan/session.h"

struct ReadoutRun {
    quillan::Result<void> read;  // the read-out's outcome
    bool started = false;        // the board acknowledged the application's start
};

// `read` is the read-out itself. A file that could not be created ends it at
// once, its error as it came. Otherwise the failed steps go to `show` where
// they failed (the read-out's, with readout_failed after them, before the
// start's), and the read-out's error comes back without them.
ReadoutRun read_out_and_start(quillan::Session& session, const std::function<quillan::Result<void>()>& read,
                              const std::function<void(const quillan::Error&)>& show);
