// Windows: why a port could not be opened, in the system's words; the ports
// present when the name is unknown.
#include <windows.h>

#include "host/open_diagnosis.h"

namespace quillan::detail {

OpenDiagnosis diagnose_open_failure(const std::string&, const OpenError& error)
{
    OpenDiagnosis d;
    d.fault = error.fault;
    char text[256] = {0};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error.code), 0, text, sizeof text, nullptr);
    d.system_text.assign(text, n);
    while (!d.system_text.empty() && (d.system_text.back() == '\n' || d.system_text.back() == '\r' ||
                                      d.system_text.back() == ' ' || d.system_text.back() == '.'))
        d.system_text.pop_back();
    if (d.system_text.empty()) d.system_text = "error " + std::to_string(error.code);
    if (error.fault == OpenFault::NOT_FOUND) d.ports = quillan::list_ports();
    return d;
}

std::vector<PortHolder> port_holders(const std::string&, const std::string&) { return {}; }

}  // namespace quillan::detail
