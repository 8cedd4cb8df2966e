// The run's record for programs: newline-delimited JSON, one object per
// line, each with "v" (the record's version), "t" (seconds since the start),
// "port" (null for what concerns the whole run), "event" and its fields.
// docs/events.schema.json describes a line. Safe to share between threads:
// a line is written whole, under one lock, and never interleaves.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "report/json_object.h"
#include "report/run_summary.h"
#include "quillan/events.h"
#include "quillan/ports.h"
#include "quillan/result.h"

constexpr int EVENT_STREAM_VERSION = 1;

class EventStream {
public:
    // `target` "-": standard output, whose console text then goes to
    // standard error. Null when it cannot be opened, with why in `error`.
    static std::unique_ptr<EventStream> open(const std::string& target, std::string& error);
    // Over a stream of the caller's (tests); closed with this object.
    explicit EventStream(std::FILE* out);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // First: what the run does and on which ports (as given).
    void start(const std::string& operation, const std::vector<std::string>& ports);
    // A library event of one port's session; some give no line (see docs/event-stream.md).
    void event(const std::string& port, const quillan::Event& e);
    // A step of the port's run that failed (the error's steps, innermost first).
    void step_failed(const std::string& port, quillan::Failure step);
    // The port's device went away.
    void lost(const std::string& port, const std::string& why);
    // --list-ports: one line per port.
    void port_found(const quillan::PortInfo& p);
    // Several ports: each one's outcome, before done.
    void summary(std::span<const PortOutcome> rows);
    // Last: the exit status, why the run failed (the error's code and the
    // console's failure line) when it did, and the UUIDs of the run's
    // ledger records when it kept them.
    void done(int status, const std::optional<std::pair<quillan::Errc, std::string>>& failure = std::nullopt,
              const std::vector<std::string>& records = {});

    // Whether a line could not be written (the rest are then not tried).
    bool failed() const;

private:
    void write(const char* event, const std::string* port, const JsonObject& fields);

    mutable std::mutex mutex_;
    std::FILE* out_;
    std::chrono::steady_clock::time_point start_;
    bool failed_ = false;
};

// A port's reporter: the stream's line for each event, then the console's.
quillan::Reporter stream_reporter(EventStream& stream, std::string port, quillan::Reporter console);
