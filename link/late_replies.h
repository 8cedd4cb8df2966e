// The kinds of reply that may still come for requests whose replies were
// never taken: a request they could answer is fenced before it goes out.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace quillan::detail {

struct LateReplies {
    // (class, command) pairs; more kinds than this count as every kind.
    static constexpr size_t KINDS_MAX = 16;
    std::array<uint16_t, KINDS_MAX> kinds{};
    uint8_t count = 0;
    bool any_kind = false;
    // The longest time-out among those requests: a late reply may take as long.
    std::chrono::milliseconds timeout{0};

    bool holds(uint8_t cls, uint8_t command) const
    {
        const uint16_t kind = static_cast<uint16_t>(cls << 8 | command);
        return any_kind || std::find(kinds.begin(), kinds.begin() + count, kind) != kinds.begin() + count;
    }
    void add(uint8_t cls, uint8_t command, std::chrono::milliseconds wait)
    {
        timeout = std::max(timeout, wait);
        if (holds(cls, command)) return;
        if (count == KINDS_MAX) any_kind = true;
        else kinds[count++] = static_cast<uint16_t>(cls << 8 | command);
    }
    void clear() { *this = LateReplies{}; }
};

}  // namespace quillan::detail
