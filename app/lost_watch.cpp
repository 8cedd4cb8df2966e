/*
 * Wraps a transport so that a lost port is noticed in passing: write, read and configure send the
 * inner result through seen, which may call the reaction and then returns the result unchanged.
 * The other calls go straight to the inner transport, which the wrapper owns.
 */
#include "app/lost_watch.h"

#include <atomic>
#include <string>
#include <utility>

namespace {

class LostWatch final : public quillan::Transport {
public:
    LostWatch(std::unique_ptr<quillan::Transport> inner, LostReaction react)
        : inner_(std::move(inner)), react_(std::move(react))
    {
    }

    quillan::Result<void> write(std::span<const uint8_t> bytes) override { return seen(inner_->write(bytes)); }
    quillan::Result<size_t> read(std::span<uint8_t> into, quillan::Deadline deadline) override
    {
        return seen(inner_->read(into, deadline));
    }
    quillan::Result<void> configure(uint32_t rate, quillan::LineSettings settings) override
    {
        return seen(inner_->configure(rate, settings));
    }
    void drain() override { inner_->drain(); }
    const std::string& name() const override { return inner_->name(); }
    uint32_t rate() const override { return inner_->rate(); }
    quillan::LineSettings settings() const override { return inner_->settings(); }
    void interrupt() override
    {
        // Set before the inner interrupt, so that a call failing because of it already finds the
        // flag and stays silent.
        stopped_ = true;
        inner_->interrupt();
    }

private:
    template <class R>
    R seen(R result)
    {
        if (result.ok() || result.error().code != quillan::Errc::port_lost || told_ || stopped_) return result;
        // Set before the reaction runs, so a further port_lost, even one met inside the reaction,
        // is not told again.
        told_ = true;
        react_(result.error());
        return result;
    }

    std::unique_ptr<quillan::Transport> inner_;
    LostReaction react_;
    bool told_ = false;
    // A port stopped on purpose is no vanished device.
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<quillan::Transport> watch_for_loss(std::unique_ptr<quillan::Transport> transport, LostReaction react)
{
    if (!react) return transport;
    return std::make_unique<LostWatch>(std::move(transport), std::move(react));
}
