// A line in memory, for a board in the same single-threaded program as its
// peer (a page's simulated serial port): what the board sends waits in a
// queue, each byte with the time the wire would hand it over, and the peer
// takes what is due. The board's waits move its own clock ahead instead of
// blocking, so its peer's thread never stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "sim/board_line.h"

class MemoryLine final : public BoardLine {
public:
    // Paces at `baud` (10 bits per byte); 0: no pacing.
    explicit MemoryLine(uint32_t baud);

    uint64_t now_ns() override;
    void wait_until_ns(uint64_t t_ns) override;
    bool send(const uint8_t* bytes, size_t count) override;
    void drain() override {}  // the board is handed each chunk whole: nothing waits unread
    uint64_t pace_ns() const override { return byte_ns_; }

    // Moves up to `size` bytes that are due by now into `out`; how many.
    size_t take_due(uint8_t* out, size_t size);
    // Nanoseconds until the next byte is due (0: one is); -1 when none waits.
    int64_t next_due_in_ns();

private:
    struct TimedByte {
        uint64_t due_ns;
        uint8_t value;
    };
    uint64_t byte_ns_ = 0;
    uint64_t board_clock_ns_ = 0;  // never behind the real clock: the board's waits move it
    uint64_t free_at_ns_ = 0;      // when the last byte sent has left the wire
    std::deque<TimedByte> out_;
};
