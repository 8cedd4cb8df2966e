// The transport a port name opens: a scheme names one, a plain name is a
// serial port.
#include <memory>
#include <string>

#include "host/net_transport.h"
#include "host/net_url.h"
#include "quillan/port.h"
#include "quillan/transport.h"

namespace quillan {

using namespace detail;

Result<std::unique_ptr<Transport>> open_transport(const std::string& name)
{
    if (is_net_url(name)) return detail::open_net_transport(name);
    auto port = Port::open(name);
    if (!port) return port.error();
    return std::unique_ptr<Transport>(std::make_unique<Port>(std::move(port).value()));
}

}  // namespace quillan
