/*
 * Recognises and checks port names that are network addresses, leaving both to the URL helpers,
 * and stops the build if the public and internal connect timeouts differ.
 */
#include <string>

#include "host/net_socket.h"
#include "host/net_url.h"
#include "quillan/remote.h"

static_assert(quillan::remote_connect_timeout == quillan::detail::NET_CONNECT_TIMEOUT);

namespace quillan {

using namespace detail;

bool is_remote_port(const std::string& name) { return is_net_url(name); }

Result<void> check_remote_port(const std::string& name)
{
    if (parse_net_url(name)) return {};
    return make_error(Errc::invalid_argument, "Malformed port address " + name + ", expected " + NET_URL_FORMS);
}

}  // namespace quillan
