// Where the console text of a run goes: straight to standard output and
// error with one port, through one port's prefixed lines with several.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/console_batch.h"
#include "quillan/events.h"
#include "quillan/result.h"

class ConsoleOut {
public:
    virtual ~ConsoleOut() = default;
    virtual void out(std::string_view text) = 0;  // standard output
    virtual void err(std::string_view text) = 0;  // standard error
    // Why the run failed, in one line, when it did; the first one counts.
    virtual void failure(std::string_view) {}
    // The library's error that ended the operation; the first one counts.
    void error(const quillan::Error& e)
    {
        if (!error_) error_ = e;
    }
    const std::optional<quillan::Error>& error_seen() const { return error_; }
    // Whether the run ended on a lost port: nothing of it is shown after that line.
    virtual bool ended() const { return false; }

    // A step that failed: its console text, the run's failure line, and its
    // line in the event stream when the run writes one.
    void step_failed(quillan::Failure step);
    void on_step_failed(std::function<void(quillan::Failure)> line) { step_line_ = std::move(line); }

protected:
    std::optional<quillan::Error> error_;

private:
    std::function<void(quillan::Failure)> step_line_;
};

// Standard output and error as they are, standard output in batches; the
// run's first failure kept for the event stream's last line.
class DirectConsole final : public ConsoleOut {
public:
    DirectConsole() : batch_(stdout) {}
    void out(std::string_view text) override;
    void err(std::string_view text) override;
    void failure(std::string_view text) override;

    // The failure's code and message, when the run had one.
    std::optional<std::pair<quillan::Errc, std::string>> failed() const;
    // The device went: its line now, in the call that saw it, and the run's
    // reason from now on; nothing more of the run is shown.
    void end_on_lost_port(const quillan::event::PortLost& lost);
    bool ended() const override { return ended_; }
    // Standard output's text held back; hand it over before writing
    // there any other way.
    ConsoleBatch& batch() { return batch_; }

private:
    ConsoleBatch batch_;
    std::optional<std::string> failure_;
    bool ended_ = false;
};

// A console text as a failure line: without its line ends and spaces around it.
std::string_view trimmed_line(std::string_view text);

// printf into a string.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& text, const char* format, ...);
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...);
