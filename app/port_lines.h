// The console text of several ports at once: each port's text cut into whole
// lines, each line behind the port's prefix ("[ttyUSB0] ") and written in one
// piece, so that no two ports' lines mix.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/console_batch.h"
#include "app/console_out.h"

// The streams the ports share; standard output's lines in batches, which
// the run's main thread hands over when they are due.
class LineMux {
public:
    // table: standard output shows a live table, so the ports' own output
    // lines are left out and their error lines held for the table to show.
    explicit LineMux(bool table) : table_(table), out_(stdout) {}
    void write(FILE* stream, const std::string& lines);
    std::vector<std::string> take_held();
    // Hands standard output's held lines over: those due, or all.
    void hand_over_due();
    void hand_over();
    std::optional<ConsoleBatch::Clock::time_point> due();

private:
    std::mutex mutex_;
    bool table_;
    ConsoleBatch out_;
    std::vector<std::string> held_;
};

class PortLines final : public ConsoleOut {
public:
    using FailureSink = std::function<void(std::string_view)>;
    PortLines(LineMux& mux, std::string prefix, FailureSink on_failure);
    void out(std::string_view text) override { add(stdout, out_partial_, text); }
    void err(std::string_view text) override { add(stderr, err_partial_, text); }
    void failure(std::string_view text) override { on_failure_(text); }
    // Ends a line left open, so that the next port's line starts on its own.
    void finish();

private:
    void add(FILE* stream, std::string& partial, std::string_view text);
    LineMux& mux_;
    std::string prefix_;
    FailureSink on_failure_;
    std::string out_partial_;
    std::string err_partial_;
};
