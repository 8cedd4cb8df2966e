// The simulated board on a line: requests taken as their bytes come, replies
// sent as their faults and busy times shape them, reboots during which bytes
// are lost, and the noisy line in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/frame.h"
#include "sim/board.h"
#include "sim/board_line.h"
#include "sim/board_options.h"
#include "sim/event_log.h"
#include "sim/line_model.h"

using namespace quillan::detail;  // the library's internals, which these are written against

struct BoardDriver {
    BoardSettings set;
    BoardLine* line = nullptr;
    Board board;
    EventLog log;
    FrameReceiver receiver;
    FrameBuffer request;
    uint64_t start_ns = 0;
    uint64_t frame_start_ns = 0;  // the first byte of the frame being received went on the line
    bool model_rx = false;        // requests cross a modelled line (paced both ways)
    uint64_t rx_line_free_ns = 0; // when the modelled line has carried the last byte read
    bool rebooting = false;
    bool reboot_drop_logged = false;
    uint64_t reboot_end_ns = 0;
    BoardState reboot_target = BoardState::boot;
    bool noisy = false;
    LineModel noise_rx, noise_tx;
    std::vector<uint8_t> noise_buf;
};

uint64_t board_since_start_us(const BoardDriver& d, uint64_t t_ns);
// Puts the board, set up by the caller (board_init, its flash and log), on
// `line` and logs the state it comes up in. `seed` is used for
// a noisy line when the settings give none.
void board_driver_start(BoardDriver& d, BoardLine& line, bool model_rx, uint64_t seed);
// Ends a reboot that is over by now.
void board_driver_tick(BoardDriver& d);
// Bytes read from the line at `t_read`: through its noise, then to the board.
void board_driver_take(BoardDriver& d, const uint8_t* bytes, size_t count, uint64_t t_read);
