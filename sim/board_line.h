// The board's end of a serial line as its driver sees it: a clock, waits on
// it, and sending at the line's pace. A pseudo-terminal or serial device is
// one (sim/line.h); a line in memory, read by a page's simulated port, another.
#pragma once

#include <cstddef>
#include <cstdint>

class BoardLine {
public:
    virtual ~BoardLine() = default;
    virtual uint64_t now_ns() = 0;
    // The board does nothing else until `t_ns` on now_ns.
    virtual void wait_until_ns(uint64_t t_ns) = 0;
    // Sends the bytes, each handed over no earlier than the wire would deliver
    // it; false when the other end does not take them.
    virtual bool send(const uint8_t* bytes, size_t count) = 0;
    // Drops what has come and not been read.
    virtual void drain() = 0;
    // Wire time of one byte; 0: no pacing.
    virtual uint64_t pace_ns() const = 0;
};
