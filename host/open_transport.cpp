// The transport a port name opens: a scheme names one, a plain name is a
// serial port.
#include <memory>
#include <string>

#include "quillan/port.h"
#include "quillan/transport.h"

namespace quillan {

Result<std::unique_ptr<Transport>> open_transport(std::string_view name)
{
    if (const auto scheme_end = name.find("://"); scheme_end != std::string_view::npos)
        return make_error(Errc::invalid_argument,
                          "unknown port scheme " + std::string(name.substr(0, scheme_end)) + ":// in " + std::string(name));
    auto port = Port::open(name);
    if (!port) return port.error();
    return std::unique_ptr<Transport>(std::make_unique<Port>(std::move(port).value()));
}

}  // namespace quillan
