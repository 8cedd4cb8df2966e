// Where the console text of a run goes: straight to standard output and
// error with one port, through one port's prefixed lines with several.
#pragma once

#include <string>
#include <string_view>

class ConsoleOut {
public:
    virtual ~ConsoleOut() = default;
    virtual void out(std::string_view text) = 0;  // standard output
    virtual void err(std::string_view text) = 0;  // standard error
    // Why the run failed, in one line, when it did; the first one counts.
    virtual void failure(std::string_view) {}
};

// Standard output and error as they are.
class DirectConsole final : public ConsoleOut {
public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
};

// printf into a string.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& text, const char* format, ...);
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...);
