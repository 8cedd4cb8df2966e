#include <string>
#include <utility>

#include "link/session_link.h"

namespace quillan {

using namespace detail;

Session::Session(std::unique_ptr<Transport> transport, Reporter reporter, SessionOptions options)
    : core_(std::make_unique<Core>()), reporter_(std::move(reporter))
{
    link_init(core_->link, options.no_timeout);
    link_attach(core_->link, std::move(transport));
}

Session::Session(Port port, Reporter reporter, SessionOptions options)
    : Session(std::make_unique<Port>(std::move(port)), std::move(reporter), options)
{
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Transport& Session::transport() { return *core_->link.transport; }
const Transport& Session::transport() const { return *core_->link.transport; }
LinkFigures Session::figures() const { return core_->link.figures; }
void Session::interrupt()
{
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
