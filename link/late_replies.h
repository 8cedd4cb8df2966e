// How many replies of each kind may still come for attempts whose replies
// were never taken. The peer answers in order, so once that many replies of
// a kind have come, the next one of it answers a later request.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

namespace quillan::detail {

struct LateReplies {
    // (class, command) kinds; more kinds than this count every kind as owed
    // without bound, which only a fence of another kind can settle.
    static constexpr size_t KINDS_MAX = 32;
    static constexpr uint16_t UNBOUNDED = std::numeric_limits<uint16_t>::max();
    struct Owed {
        uint16_t kind = 0;
        uint16_t count = 0;
    };
    std::array<Owed, KINDS_MAX> owed{};
    uint8_t used = 0;
    bool overflow = false;
    // The longest time-out among those requests: a late reply may take as long.
    std::chrono::milliseconds timeout{0};

    static constexpr uint16_t kind_of(uint8_t cls, uint8_t command) { return static_cast<uint16_t>(cls << 8 | command); }

    // Replies of this kind that may still come (an upper bound).
    uint16_t pending(uint8_t cls, uint8_t command) const
    {
        const Owed* o = find(kind_of(cls, command));
        if (o) return o->count;
        return overflow ? UNBOUNDED : 0;
    }
    bool any() const
    {
        return overflow || std::any_of(owed.begin(), owed.begin() + used, [](const Owed& o) { return o.count > 0; });
    }
    void add(uint8_t cls, uint8_t command, uint32_t count, std::chrono::milliseconds wait)
    {
        if (count == 0) return;
        timeout = std::max(timeout, wait);
        Owed* o = find(kind_of(cls, command));
        if (!o) {
            if (used == KINDS_MAX) {
                overflow = true;
                return;
            }
            o = &owed[used++];
            *o = Owed{kind_of(cls, command), 0};
        }
        if (o->count == UNBOUNDED) return;
        o->count = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{o->count} + count, UNBOUNDED - 1));
    }
    // A reply of this kind came and was not taken: one fewer may still come.
    // Whether one was owed.
    bool consume(uint8_t cls, uint8_t command)
    {
        Owed* o = find(kind_of(cls, command));
        if (!o) return overflow;
        if (o->count == 0) return false;
        if (o->count != UNBOUNDED) --o->count;
        return true;
    }
    void clear() { *this = LateReplies{}; }

private:
    const Owed* find(uint16_t kind) const
    {
        const auto end = owed.begin() + used;
        const auto it = std::find_if(owed.begin(), end, [kind](const Owed& o) { return o.kind == kind; });
        return it == end ? nullptr : &*it;
    }
    Owed* find(uint16_t kind) { return const_cast<Owed*>(std::as_const(*this).find(kind)); }
};

}  // namespace quillan::detail
