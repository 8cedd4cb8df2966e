#include <utility>

#include "link/link.h"
#include "quillan/session.h"

namespace quillan {

Session::Session(Port port, Reporter reporter, SessionOptions options)
    : link_(std::make_unique<Link>()), reporter_(std::move(reporter))
{
    link_init(*link_, options.no_timeout);
    link_attach(*link_, std::move(port));
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const Port& Session::port() const { return link_->port; }

}  // namespace quillan
