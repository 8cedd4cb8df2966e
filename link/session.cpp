/*
 * Builds a session on a transport, lets it move, and records at its end which replies its port is
 * still owed. The link, the stop flag and the owed replies live in one Core that the session owns;
 * the free functions reach it through session_core. Construction recalls the port's owed replies,
 * while destruction and move assignment store them, both under the transport's name.
 */
#include <string>
#include <utility>

#include "host/counter.h"
#include "link/owed_replies.h"
#include "link/session_link.h"

namespace quillan {

using namespace detail;

Session::Session(std::unique_ptr<Transport> transport, Reporter reporter, SessionOptions options)
    : core_(std::make_unique<Core>()), reporter_(std::move(reporter))
{
    link_init(core_->link, options.no_timeout);
    link_attach(core_->link, std::move(transport));
    // The name is read from the link's transport, so the link must be attached first.
    core_->late = owed_replies_recall(core_->link.transport->name());
}

Session::Session(Port port, Reporter reporter, SessionOptions options)
    : Session(std::make_unique<Port>(std::move(port)), std::move(reporter), options)
{
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept
{
    if (this != &other) {
        // Replacing core_ destroys the old Core without running ~Session, so its owed replies are
        // stored first; otherwise the next session on that port would not know of them.
        keep_what_is_owed();
        core_ = std::move(other.core_);
        reporter_ = std::move(other.reporter_);
    }
    return *this;
}
Session::~Session() { keep_what_is_owed(); }

// The next session on this port counts off what this one may still get.
void Session::keep_what_is_owed() noexcept
{
    // A moved-from session has no Core and stores nothing.
    if (core_ && core_->link.transport) owed_replies_keep(core_->link.transport->name(), core_->late);
}

Transport& Session::transport() { return *core_->link.transport; }
const Transport& Session::transport() const { return *core_->link.transport; }
LinkFigures Session::figures() const { return core_->link.figures; }
void Session::interrupt()
{
    // The flag goes up before the transport is interrupted, so that a thread which then finds the
    // link lost reports no PortLost.
    core_->stopped.store(true);
    core_->link.transport->interrupt();
}

Result<Session> open_session(const std::string& name, uint32_t rate, Reporter reporter, SessionOptions options)
{
    auto transport = open_transport(name);
    if (!transport) return transport.error();
    if (auto set = (*transport)->configure(rate); !set) return set.error();
    return Session(std::move(transport).value(), std::move(reporter), options);
}

Session::Core& session_core(Session& session) { return *session.core_; }

Result<void> pause(Session& session, std::chrono::milliseconds d)
{
    auto& core = session_core(session);
    Link& link = core.link;
    const Deadline end = Deadline::after(d);
    for (;;) {
        if (core.stopped.load()) return session_lost_error(session);
        if (end.expired()) return {};
        if (link_lost(link)) {
            // A device that went (a board's USB port while it restarts) is
            // told by the next request; the pause is only a pause.
            counter_sleep_ms(static_cast<uint32_t>(end.remaining().count()));
            continue;
        }
        // Bytes received so far are dropped unread before each wait.
        link.rx_next = link.rx_end;
        link_wait(link, end);
    }
}

}  // namespace quillan

namespace quillan::detail {

Error session_lost_error(Session& session)
{
    auto& core = session_core(session);
    quillan::Error e = link_lost_error(core.link);
    if (!core.loss_told && !core.stopped.load()) {
        core.loss_told = true;
        session.report(event::PortLost{e.port, e.reason});
    }
    return e;
}

}  // namespace quillan::detail
