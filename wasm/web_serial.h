// The browser's serial port as a transport. Its reads and writes are the
// page's SerialPort streams, awaited through Asyncify, so that the library's
// waits hand the page's thread back to the browser. The page puts the port
// (wrapped by web/port-pipe.js) at Module.quillanPort before a session starts.
#pragma once

#include <cstdint>
#include <string>

#include "quillan/transport.h"

class WebSerialTransport final : public quillan::Transport {
public:
    explicit WebSerialTransport(std::string name);

    quillan::Result<void> write(std::span<const uint8_t> bytes, quillan::Deadline deadline) override;
    quillan::Result<size_t> read(std::span<uint8_t> into, quillan::Deadline deadline) override;
    quillan::Result<void> configure(uint32_t rate, quillan::LineSettings settings = {}) override;
    void drain() override;
    const std::string& name() const override { return name_; }
    uint32_t rate() const override { return rate_; }
    quillan::LineSettings settings() const override { return settings_; }
    void interrupt() override { stopped_ = true; }

private:
    quillan::Error lost_error() const;

    std::string name_;
    uint32_t rate_ = 0;
    quillan::LineSettings settings_{};
    bool lost_ = false;
    volatile bool stopped_ = false;
};
