// rfc2217://: Telnet with the com port option as a filter over any byte
// stream (a TCP connection, or a pipe in a test). The child carries the
// bytes; the filter escapes, decodes and negotiates.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "host/serial.h"
#include "host/telnet.h"
#include "quillan/remote.h"
#include "quillan/transport.h"

namespace quillan {

using namespace detail;

namespace {

class TelnetFilter final : public Transport {
public:
    explicit TelnetFilter(std::unique_ptr<Transport> child) : child_(std::move(child)) {}

    // The Telnet opening: the server must take the com-port option, and
    // binary transmission both ways. Without binary a server may apply
    // Telnet's carriage return rule to the data and change every 0x0D.
    Result<void> negotiate()
    {
        codec_.start();
        const auto deadline = Deadline::after(remote_answer_timeout);
        if (auto sent = flush(deadline); !sent) return sent;
        while (!codec_.com_port_accepted() && !codec_.com_port_refused())
            if (auto got = pump(deadline, "to the com port option"); !got) return got;
        if (codec_.com_port_refused())
            return make_error(Errc::open_failed, "Could not use " + name() +
                                                     ": the server refuses the com port option (RFC 2217); for a raw "
                                                     "port use tcp://");
        while (!codec_.binary_answered())
            if (auto got = pump(deadline, "to binary transmission"); !got) return got;
        if (!codec_.binary_in() || !codec_.binary_out()) {
            const char* way = !codec_.binary_in() && !codec_.binary_out() ? "both ways"
                              : !codec_.binary_in()                       ? "from the port"
                                                                          : "to the port";
            return make_error(Errc::open_failed, "Could not use " + name() + ": the server refuses binary transmission " +
                                                     way + " (RFC 856), so a carriage return would not pass unchanged");
        }
        return {};
    }

    Result<void> write(std::span<const uint8_t> bytes, Deadline deadline) override
    {
        if (purge_pending_) codec_.request_purge();
        purge_pending_ = false;
        // Control bytes owed to the server go in front, in the same write.
        std::array<uint8_t, 2048> wire;
        size_t used = 0;
        const auto box = codec_.outbox();
        if (box.size() <= wire.size()) {
            std::copy(box.begin(), box.end(), wire.begin());
            used = box.size();
            codec_.clear_outbox();
        } else if (auto sent = flush(deadline); !sent) {
            return sent;
        }
        while (!bytes.empty() || used > 0) {
            size_t taken = 0;
            used += telnet::escape(bytes, std::span<uint8_t>(wire).subspan(used), taken);
            bytes = bytes.subspan(taken);
            if (auto sent = child_->write(std::span<const uint8_t>(wire.data(), used), deadline); !sent) return sent;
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
            auto got = child_->read(into, deadline);
            if (!got || *got == 0) return got;
            const size_t data = codec_.decode(into.first(*got));
            // A few control bytes: bounded as the negotiation is, whatever the read waits.
            if (auto sent = flush(Deadline::after(remote_answer_timeout)); !sent) return sent.error();
            // Only negotiation came: wait on, unless the time is up.
            if (data > 0 || deadline.expired()) return data;
        }
    }

    Result<void> configure(uint32_t rate, LineSettings settings) override
    {
        if (!serial_settings_valid(rate, settings)) return make_error(Errc::invalid_argument, "invalid line settings");
        codec_.request_settings(rate, settings);
        const auto deadline = Deadline::after(remote_answer_timeout);
        if (auto sent = flush(deadline); !sent) return sent;
        while (!codec_.settings_answered())
            if (auto got = pump(deadline, "to the line settings"); !got) return got;
        const telnet::ComPortAnswers& a = codec_.answers();
        if (a.rate != rate)
            return make_error(Errc::rate_refused, "Could not set " + std::to_string(rate) + " baud on " + name() +
                                                      ", the server offers " + std::to_string(a.rate) + " baud");
        if (!codec_.settings_confirmed())
            return make_error(Errc::configure_failed, name() + ": the server did not take " +
                                                          settings_text(rate, settings) + " without flow control");
        rate_ = rate;
        settings_ = settings;
        return {};
    }

    void drain() override
    {
        held_.clear();
        // The server's purge rides ahead of the next write: it drops what the
        // board sent until then, and never part of what comes after.
        purge_pending_ = true;
        // Read through the codec, not the child's own drain, so that a
        // command split across reads is still whole to it.
        std::array<uint8_t, 4096> scrap;
        for (int i = 0; i < 64; ++i) {
            auto got = child_->read(scrap, Deadline::after(std::chrono::milliseconds(0)));
            if (!got || *got == 0) return;
            codec_.decode(std::span<uint8_t>(scrap.data(), *got));
        }
    }

    const std::string& name() const override { return child_->name(); }
    uint32_t rate() const override { return rate_; }
    bool paced_by_line() const override { return child_->paced_by_line(); }
    LineSettings settings() const override { return settings_; }
    void interrupt() override { child_->interrupt(); }

private:
    // Reads once, keeping the data that comes for later reads; fails when
    // the child does, or with no_answer's error once the deadline has passed.
    Result<void> pump(Deadline deadline, const char* to_what)
    {
        std::array<uint8_t, 4096> buf;
        auto got = child_->read(buf, deadline);
        if (!got) return got.error();
        if (*got == 0) return deadline.expired() ? Result<void>(no_answer(to_what)) : Result<void>();
        const size_t data = codec_.decode(std::span<uint8_t>(buf.data(), *got));
        // Bounded: a board talking before its settings are answered keeps its last bytes.
        constexpr size_t HELD_MAX = 65536;
        if (held_.size() + data <= HELD_MAX) held_.insert(held_.end(), buf.begin(), buf.begin() + static_cast<long>(data));
        return flush(deadline);
    }

    Result<void> flush(Deadline deadline)
    {
        if (codec_.outbox().empty()) return {};
        auto sent = child_->write(codec_.outbox(), deadline);
        codec_.clear_outbox();
        return sent;
    }

    Error no_answer(const char* to_what) const
    {
        return make_error(Errc::configure_failed, "Could not use " + name() + ": no answer " + to_what + " within " +
                                                      std::to_string(remote_answer_timeout.count() / 1000) + " s");
    }

    std::unique_ptr<Transport> child_;
    telnet::Codec codec_;
    std::vector<uint8_t> held_;  // data that came while settings were negotiated
    bool purge_pending_ = false;
    uint32_t rate_ = 0;
    LineSettings settings_{};
};

}  // namespace

Result<std::unique_ptr<Transport>> rfc2217_over(std::unique_ptr<Transport> stream)
{
    auto filter = std::make_unique<TelnetFilter>(std::move(stream));
    if (auto agreed = filter->negotiate(); !agreed) return agreed.error();
    return std::unique_ptr<Transport>(std::move(filter));
}

}  // namespace quillan
