/*
 * Wraps a port so that its reads also serve the console: when held text falls due before the
 * caller's deadline, the read is cut to that time and the text handed over before returning. The
 * other calls pass straight through. The wrapper owns the port but borrows the batch, which must
 * outlive it.
 */
#include "app/hand_over_transport.h"

#include <utility>

namespace {

class HandOverTransport final : public quillan::Transport {
public:
    HandOverTransport(std::unique_ptr<quillan::Transport> port, ConsoleBatch& batch)
        : port_(std::move(port)), batch_(batch)
    {
    }

    quillan::Result<void> write(std::span<const uint8_t> bytes, quillan::Deadline deadline) override
    {
        return port_->write(bytes, deadline);
    }
    quillan::Result<size_t> read(std::span<uint8_t> into, quillan::Deadline deadline) override
    {
        const auto due = batch_.due();
        // With text due in 20 ms and a deadline in 500 ms, the port gets about 20 ms; text due at
        // or past the deadline leaves the wait whole.
        if (!due || *due >= deadline.at()) return port_->read(into, deadline);
        // A read may end early with nothing; the caller then looks at its own deadline again.
        auto got = port_->read(into, quillan::Deadline::after(*due - ConsoleBatch::Clock::now()));
        // The result stays in got across the hand-over, so the caller receives the port's bytes or
        // error unchanged.
        if (ConsoleBatch::Clock::now() >= *due) batch_.hand_over();  // also while bytes keep coming
        return got;
    }
    quillan::Result<void> configure(uint32_t rate, quillan::LineSettings settings) override
    {
        return port_->configure(rate, settings);
    }
    void drain() override { port_->drain(); }
    const std::string& name() const override { return port_->name(); }
    uint32_t rate() const override { return port_->rate(); }
    bool paced_by_line() const override { return port_->paced_by_line(); }
    quillan::LineSettings settings() const override { return port_->settings(); }
    void interrupt() override { port_->interrupt(); }

private:
    std::unique_ptr<quillan::Transport> port_;
    ConsoleBatch& batch_;
};

}  // namespace

std::unique_ptr<quillan::Transport> hand_over_in_waits(std::unique_ptr<quillan::Transport> port, ConsoleBatch& batch)
{
    return std::make_unique<HandOverTransport>(std::move(port), batch);
}
