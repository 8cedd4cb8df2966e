// The command line's reaction to a vanished device: the first port_lost a
// transport returns is told at once, in the call that saw it, before the
// error climbs back through the run.
#pragma once

#include <functional>
#include <memory>

#include "quillan/result.h"
#include "quillan/transport.h"

// Told the port_lost error (its port and reason as fields).
using LostReaction = std::function<void(const quillan::Error&)>;

// The transport, with `react` called once when one of its calls first fails
// with port_lost. An empty reaction returns it as it is.
std::unique_ptr<quillan::Transport> watch_for_loss(std::unique_ptr<quillan::Transport> transport, LostReaction react);
