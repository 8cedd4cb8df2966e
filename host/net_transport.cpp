#include "host/net_transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "host/lost_port.h"
#include "host/net_socket.h"
#include "host/net_url.h"
#include "host/serial.h"
#include "host/telnet.h"
#include "quillan/remote.h"

namespace {

using quillan::Deadline;
using quillan::Errc;
using quillan::make_error;
using quillan::Result;

class NetTransport final : public quillan::Transport {
public:
    NetTransport(std::string name, NetSocket* socket, bool telnet)
        : name_(std::move(name)), socket_(socket), telnet_(telnet)
    {
    }
    ~NetTransport() override { net_close(socket_); }

    // The Telnet opening: the server must take the com-port option, and
    // binary transmission both ways. Without binary a server may apply
    // Telnet's carriage return rule to the data and change every 0x0D.
    Result<void> negotiate()
    {
        codec_.start();
        if (!flush()) return lost_error();
        const auto deadline = Deadline::after(NET_NEGOTIATION_TIMEOUT);
        while (!codec_.com_port_accepted() && !codec_.com_port_refused())
            if (!pump(deadline)) return lost_ ? lost_error() : no_answer("to the com port option");
        if (codec_.com_port_refused())
            return make_error(Errc::open_failed,
                              "Could not use " + name_ + ": the server refuses the com port option (RFC 2217); for a raw "
                              "port use tcp://");
        while (!codec_.binary_answered())
            if (!pump(deadline)) return lost_ ? lost_error() : no_answer("to binary transmission");
        if (!codec_.binary_in() || !codec_.binary_out()) {
            const char* way = !codec_.binary_in() && !codec_.binary_out() ? "both ways"
                              : !codec_.binary_in()                       ? "from the port"
                                                                          : "to the port";
            return make_error(Errc::open_failed, "Could not use " + name_ + ": the server refuses binary transmission " +
                                                     way + " (RFC 856), so a carriage return would not pass unchanged");
        }
        return {};
    }

    Result<void> write(std::span<const uint8_t> bytes) override
    {
        if (lost_ || stopped_) return lost_error();
        if (!telnet_) {
            if (!sent(net_send(socket_, bytes, why_))) return lost_error();
            return {};
        }
        if (purge_pending_) codec_.request_purge();
        purge_pending_ = false;
        // Control bytes owed to the server go in front, in the same send.
        std::array<uint8_t, 2048> wire;
        size_t used = 0;
        const auto box = codec_.outbox();
        if (box.size() <= wire.size()) {
            std::copy(box.begin(), box.end(), wire.begin());
            used = box.size();
            codec_.clear_outbox();
        } else if (!flush()) {
            return lost_error();
        }
        while (!bytes.empty() || used > 0) {
            size_t taken = 0;
            used += telnet::escape(bytes, std::span<uint8_t>(wire).subspan(used), taken);
            bytes = bytes.subspan(taken);
            if (!sent(net_send(socket_, std::span<const uint8_t>(wire.data(), used), why_))) return lost_error();
            used = 0;
        }
        return {};
    }

    Result<size_t> read(std::span<uint8_t> into, Deadline deadline) override
    {
        if (!held_.empty()) {
            const size_t n = std::min(into.size(), held_.size());
            std::copy_n(held_.begin(), n, into.begin());
            held_.erase(held_.begin(), held_.begin() + static_cast<long>(n));
            return n;
        }
        for (;;) {
            if (lost_ || stopped_) return lost_error();
            const long n = net_receive(socket_, into, deadline, why_);
            if (n < 0) {
                lost_ = true;
                return lost_error();
            }
            if (n == 0 || !telnet_) return static_cast<size_t>(n);
            const size_t data = codec_.decode(into.first(static_cast<size_t>(n)));
            if (!flush()) return lost_error();
            // Only negotiation came: wait on, unless the time is up.
            if (data > 0 || deadline.expired()) return data;
        }
    }

    Result<void> configure(uint32_t rate, quillan::LineSettings settings) override
    {
        if (!serial_settings_valid(rate, settings)) return make_error(Errc::invalid_argument, "invalid line settings");
        if (lost_ || stopped_) return lost_error();
        if (telnet_) {
            codec_.request_settings(rate, settings);
            if (!flush()) return lost_error();
            const auto deadline = Deadline::after(NET_NEGOTIATION_TIMEOUT);
            while (!codec_.settings_answered())
                if (!pump(deadline)) return lost_ ? lost_error() : no_answer("to the line settings");
            const telnet::ComPortAnswers& a = codec_.answers();
            if (a.rate != rate)
                return make_error(Errc::rate_refused, "Could not set " + std::to_string(rate) + " baud on " + name_ +
                                                          ", the server offers " + std::to_string(a.rate) + " baud");
            if (!codec_.settings_confirmed())
                return make_error(Errc::configure_failed, name_ + ": the server did not take " +
                                                              quillan::settings_text(rate, settings) + " without flow control");
        }
        // A raw port's line is set on the server; what is asked is taken as what it is.
        rate_ = rate;
        settings_ = settings;
        return {};
    }

    void drain() override
    {
        held_.clear();
        if (lost_ || stopped_) return;
        // The server's purge rides ahead of the next write: it drops what the
        // board sent until then, and never part of what comes after.
        purge_pending_ = telnet_;
        std::array<uint8_t, 4096> scrap;
        // Bounded: a server that floods the line is not waited out here.
        for (int i = 0; i < 64; ++i) {
            const long n = net_receive(socket_, scrap, Deadline::after(std::chrono::milliseconds(0)), why_);
            if (n < 0) lost_ = true;
            if (n <= 0) return;
            if (telnet_) codec_.decode(std::span<uint8_t>(scrap.data(), static_cast<size_t>(n)));
        }
    }

    const std::string& name() const override { return name_; }
    uint32_t rate() const override { return rate_; }
    quillan::LineSettings settings() const override { return settings_; }
    void interrupt() override
    {
        stopped_.store(true);
        net_interrupt(socket_);
    }

private:
    // Reads once, keeping the data that comes for later reads; false when the
    // deadline passed or the connection is gone.
    bool pump(Deadline deadline)
    {
        std::array<uint8_t, 4096> buf;
        const long n = net_receive(socket_, buf, deadline, why_);
        if (n < 0) lost_ = true;
        if (n <= 0) return false;
        const size_t data = codec_.decode(std::span<uint8_t>(buf.data(), static_cast<size_t>(n)));
        // Bounded: a board talking before its settings are answered keeps its last bytes.
        constexpr size_t HELD_MAX = 65536;
        if (held_.size() + data <= HELD_MAX) held_.insert(held_.end(), buf.begin(), buf.begin() + static_cast<long>(data));
        return flush();
    }

    bool flush()
    {
        if (codec_.outbox().empty()) return true;
        const bool ok = sent(net_send(socket_, codec_.outbox(), why_));
        codec_.clear_outbox();
        return ok;
    }

    bool sent(bool ok)
    {
        if (!ok) lost_ = true;
        return ok;
    }

    quillan::Error lost_error() const
    {
        return port_lost_error(name_, stopped_ ? "the port was stopped" : why_);
    }
    quillan::Error no_answer(const char* to_what) const
    {
        return make_error(Errc::configure_failed, "Could not use " + name_ + ": no answer " + to_what + " within " +
                                                      std::to_string(NET_NEGOTIATION_TIMEOUT.count() / 1000) + " s");
    }

    std::string name_;
    NetSocket* socket_;
    bool telnet_;
    telnet::Codec codec_;
    std::vector<uint8_t> held_;  // data that came while settings were negotiated
    bool purge_pending_ = false;
    uint32_t rate_ = 0;
    quillan::LineSettings settings_{};
    bool lost_ = false;
    std::string why_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

quillan::Result<std::unique_ptr<quillan::Transport>> open_net_transport(std::string_view name)
{
    const auto url = parse_net_url(name);
    if (!url) return quillan::check_remote_port(std::string(name)).error();
    NetError why;
    NetSocket* s = net_connect(url->host, url->port, NET_CONNECT_TIMEOUT, why);
    if (!s) return make_error(Errc::open_failed, "Could not connect to " + std::string(name) + ": " + why.text);
    auto t = std::make_unique<NetTransport>(std::string(name), s, url->scheme == NetScheme::rfc2217);
    if (url->scheme == NetScheme::rfc2217)
        if (auto agreed = t->negotiate(); !agreed) return agreed.error();
    return std::unique_ptr<quillan::Transport>(std::move(t));
}
