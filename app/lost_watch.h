// The command line's reaction to a vanished device: the first port_lost a
// transport returns is told at once, in the call that saw it, before the
// error climbs back through the run.
#pragma once

#include <memory>

#include "quillan/transport.h"

using LostReaction = void (*)(const char* path, const char* why);

// The transport, with `react` called once with its name and the reason when
// one of its calls first fails with port_lost. A null reaction returns it as it is.
std::unique_ptr<quillan::Transport> watch_for_loss(std::unique_ptr<quillan::Transport> transport, LostReaction react);
