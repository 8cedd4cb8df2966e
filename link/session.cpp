#include <utility>

#include "link/session_link.h"

namespace quillan {

Session::Session(Port port, Reporter reporter, SessionOptions options)
    : core_(std::make_unique<Core>()), reporter_(std::move(reporter))
{
    link_init(core_->link, options.no_timeout);
    link_attach(core_->link, std::move(port));
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const Port& Session::port() const { return core_->link.port; }

Session::Core& session_core(Session& session) { return *session.core_; }

}  // namespace quillan
