/*
 * Carries a serial port's bytes over a connected socket, which the transport owns and closes when
 * destroyed. Reads and writes pass straight to the socket calls. A broken connection latches lost_
 * and interrupt() latches stopped_; neither is cleared, so from then on write, read and configure
 * fail without touching the socket and drain returns at once.
 */
#include "host/net_stream.h"

#include <array>
#include <atomic>
#include <utility>

#include "host/lost_port.h"
#include "host/serial.h"

namespace quillan::detail {

namespace {

class NetStream final : public Transport {
public:
    NetStream(std::string name, NetSocket* socket) : name_(std::move(name)), socket_(socket) {}
    ~NetStream() override { net_close(socket_); }

    Result<void> write(std::span<const uint8_t> bytes, Deadline deadline) override
    {
        if (lost_ || stopped_) return lost_error();
        switch (net_send(socket_, bytes, deadline, why_)) {
        case NetSent::all: return {};
        // A stall leaves lost_ unset, so a later write tries the socket again.
        case NetSent::stalled: return write_stalled_error(name_);
        case NetSent::gone: break;
        }
        lost_ = true;
        return lost_error();
    }

    Result<size_t> read(std::span<uint8_t> into, Deadline deadline) override
    {
        if (lost_ || stopped_) return lost_error();
        const long n = net_receive(socket_, into, deadline, why_);
        if (n < 0) {
            lost_ = true;
            return lost_error();
        }
        // Zero is passed on as a success with no bytes; only a negative count marks the connection
        // lost.
        return static_cast<size_t>(n);
    }

    // The line is set on the server; what is asked is taken as what it is.
    Result<void> configure(uint32_t rate, LineSettings settings) override
    {
        if (!serial_settings_valid(rate, settings)) return make_error(Errc::invalid_argument, "invalid line settings");
        if (lost_ || stopped_) return lost_error();
        // Nothing is sent: the values are kept only for rate() and settings() to report.
        rate_ = rate;
        settings_ = settings;
        return {};
    }

    void drain() override
    {
        if (lost_ || stopped_) return;
        std::array<uint8_t, 4096> scrap;
        // Bounded: a server that floods the line is not waited out here.
        for (int i = 0; i < 64; ++i) {
            const long n = net_receive(socket_, scrap, Deadline::after(std::chrono::milliseconds(0)), why_);
            if (n < 0) lost_ = true;
            if (n <= 0) return;
        }
    }

    const std::string& name() const override { return name_; }
    uint32_t rate() const override { return rate_; }
    bool paced_by_line() const override { return false; }
    LineSettings settings() const override { return settings_; }
    void interrupt() override
    {
        // Set before the socket is interrupted, so that a call woken by it already reports the
        // stop rather than the text in why_.
        stopped_.store(true);
        net_interrupt(socket_);
    }

private:
    Error lost_error() const { return port_lost_error(name_, stopped_ ? "the port was stopped" : why_); }

    std::string name_;
    NetSocket* socket_;
    uint32_t rate_ = 0;
    LineSettings settings_{};
    bool lost_ = false;
    std::string why_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<Transport> net_stream(std::string name, NetSocket* socket)
{
    return std::make_unique<NetStream>(std::move(name), socket);
}

}  // namespace quillan::detail
