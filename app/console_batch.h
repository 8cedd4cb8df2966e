// Console text handed over in batches: a write per line feed, else at most
// one every 100 ms, as progress bars do, so that a block's progress line
// does not wake whatever reads the console between a reply and the next
// request. The bytes are the same; only when they go changes.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

class ConsoleBatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds every{100};

    explicit ConsoleBatch(std::FILE* stream, std::chrono::milliseconds interval = every)
        : stream_(stream), interval_(interval)
    {
    }
    ConsoleBatch(const ConsoleBatch&) = delete;
    ConsoleBatch& operator=(const ConsoleBatch&) = delete;
    ~ConsoleBatch() { hand_over(); }

    // Holds the text, and hands over all that is held when it has a line
    // feed or the last hand-over is an interval ago.
    void add(std::string_view text);
    // Writes what is held now.
    void hand_over();
    // When what is held must go; none when nothing is held.
    std::optional<Clock::time_point> due() const;

private:
    std::FILE* stream_;
    std::chrono::milliseconds interval_;
    std::string held_;
    std::optional<Clock::time_point> last_;  // the last hand-over
};
