/*
 * Queues sent bytes with due times and releases them to the peer by the real clock. The board's
 * clock may run ahead of that clock, since its waits only advance a number, and so a reply can be
 * queued well before it is due.
 */
#include "sim/line_memory.h"

#include <algorithm>
#include <chrono>

namespace {

uint64_t real_now_ns()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Rounds to the nearest nanosecond: 115200 baud gives 86806.
MemoryLine::MemoryLine(uint32_t baud) : byte_ns_(baud ? (10ull * 1000000000ull + baud / 2) / baud : 0) {}

uint64_t MemoryLine::now_ns()
{
    board_clock_ns_ = std::max(board_clock_ns_, real_now_ns());
    return board_clock_ns_;
}

void MemoryLine::wait_until_ns(uint64_t t_ns) { board_clock_ns_ = std::max(now_ns(), t_ns); }

bool MemoryLine::send(const uint8_t* bytes, size_t count)
{
    // Starting no earlier than free_at_ns_ keeps due times in order across sends, which lets
    // take_due stop at the first byte not yet due.
    const uint64_t t0 = std::max(now_ns(), free_at_ns_);
    for (size_t k = 0; k < count; ++k) out_.push_back({t0 + (k + 1) * byte_ns_, bytes[k]});
    free_at_ns_ = t0 + count * byte_ns_;
    // A sender on a real line returns once its last byte has left.
    wait_until_ns(free_at_ns_);
    return true;
}

size_t MemoryLine::take_due(uint8_t* out, size_t size)
{
    const uint64_t now = real_now_ns();
    size_t n = 0;
    while (n < size && !out_.empty() && out_.front().due_ns <= now) {
        out[n++] = out_.front().value;
        out_.pop_front();
    }
    return n;
}

int64_t MemoryLine::next_due_in_ns()
{
    if (out_.empty()) return -1;
    const uint64_t now = real_now_ns();
    return out_.front().due_ns > now ? static_cast<int64_t>(out_.front().due_ns - now) : 0;
}
