// The banner and the opening of one port's session, shared by the one-port
// and the several-ports run.
#pragma once

#include <optional>
#include <string>

#include "quillan/session.h"

struct RunOptions;
class ConsoleOut;
class ConsoleBatch;

void print_banner();
// Opens and configures the port and makes a session on it; empty when the
// port could not be used (said on the console's standard error). A device
// that vanishes later is told to `reporter` as event::PortLost. With a
// batch, the session's waits hand its held text over when it is due.
std::optional<quillan::Session> open_session(const std::string& name, const RunOptions& options, ConsoleOut& console,
                                             quillan::Reporter reporter, ConsoleBatch* batch = nullptr);
