// What a session's link has done: the figures a ledger record keeps.
#pragma once

#include <cstdint>

#include "quillan/export.h"

namespace QUILLAN_API quillan {

// What a session's link has done so far.
struct LinkFigures {
    uint64_t requests = 0;         // frames sent, repetitions and fences included
    uint64_t retries = 0;          // requests repeated after a time-out
    uint64_t fences = 0;           // version queries sent to rule out late replies
    uint64_t foreign_replies = 0;  // good frames that answered no request in progress
    uint64_t bad_frames = 0;       // frames dropped for their CRC
    uint64_t bytes_out = 0;
    uint64_t bytes_in = 0;
};

}  // namespace quillan
