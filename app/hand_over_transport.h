// A port whose waits hand the held console text over: a wait that would
// outlast the text's due time stops there for the hand-over, so that no
// console text waits on the board's silence.
#pragma once

#include <memory>

#include "app/console_batch.h"
#include "quillan/transport.h"

std::unique_ptr<quillan::Transport> hand_over_in_waits(std::unique_ptr<quillan::Transport> port, ConsoleBatch& batch);
