// The transport a port name opens: a scheme names one, a plain name is a
// serial port.
#include <memory>
#include <string>

#include "quillan/port.h"
#include "quillan/transport.h"

namespace quillan {

Result<std::unique_ptr<Transport>> open_transport(const std::string& name)
{
    if (const auto scheme_end = name.find("://"); scheme_end != std::string::npos)
        return make_error(Errc::invalid_argument,
                          "unknown port scheme " + name.substr(0, scheme_end) + ":// in " + name);
    auto port = Port::open(name);
    if (!port) return port.error();
    return std::unique_ptr<Transport>(std::make_unique<Port>(std::move(port).value()));
}

}  // namespace quillan
