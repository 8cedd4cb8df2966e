// Time as values: a point on the steady clock by which a wait must end.
#pragma once

#include <chrono>
#include <cstdint>

#include "quillan/export.h"

namespace QUILLAN_API quillan {

class Deadline {
public:
    using clock = std::chrono::steady_clock;

    static Deadline after(clock::duration d) { return Deadline(clock::now() + d); }
    static Deadline never() { return Deadline(clock::time_point::max()); }

    bool is_never() const { return at_ == clock::time_point::max(); }
    bool expired() const { return !is_never() && clock::now() >= at_; }
    // What is left, whole milliseconds rounded up so that a wait of that
    // long ends at or after the deadline; 0 once it has passed.
    std::chrono::milliseconds remaining() const
    {
        if (is_never()) return std::chrono::milliseconds::max();
        const auto left = at_ - clock::now();
        if (left <= clock::duration::zero()) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(left);
    }
    clock::time_point at() const { return at_; }

private:
    explicit Deadline(clock::time_point at) : at_(at) {}
    clock::time_point at_;
};

// Gives the processor away until `d` has passed.
void pause(std::chrono::milliseconds d);

}  // namespace quillan
