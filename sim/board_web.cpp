// The simulated board for a page: the board of quillan-board on a line in
// memory, driven by calls from JavaScript (web/sim-port.js wraps it as a
// serial port). The options are quillan-board's, one per line.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/board_driver.h"
#include "sim/board_options.h"
#include "sim/flash.h"
#include "sim/line_memory.h"

namespace {

struct WebBoard {
    BoardDriver driver;
    std::unique_ptr<MemoryLine> line;
};

std::vector<std::string> split_lines(const char* text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

extern "C" {

// A board, or null when the options are refused (why goes to the console).
EMSCRIPTEN_KEEPALIVE WebBoard* sim_board_new(const char* options, double seed)
{
    auto b = std::make_unique<WebBoard>();
    std::vector<std::string> args = split_lines(options);
    args.insert(args.begin(), "quillan-board");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (board_parse_options(static_cast<int>(args.size()), argv.data(), b->driver.set) != 0) return nullptr;
    BoardDriver& d = b->driver;
    board_init(d.board, d.set.board);
    for (const auto& [addr, value] : d.set.stuck) flash_stick(d.board.flash, addr, value);
    b->line = std::make_unique<MemoryLine>(d.set.baud);
    d.start_ns = b->line->now_ns();
    board_driver_start(d, *b->line, d.set.baud != 0, static_cast<uint64_t>(seed));
    return b.release();
}

EMSCRIPTEN_KEEPALIVE void sim_board_free(WebBoard* b) { delete b; }

// Bytes the page wrote to the port.
EMSCRIPTEN_KEEPALIVE void sim_board_write(WebBoard* b, const uint8_t* bytes, uint32_t count)
{
    board_driver_take(b->driver, bytes, count, b->line->now_ns());
}

// Bytes due to the page by now, at most `size`; how many.
EMSCRIPTEN_KEEPALIVE uint32_t sim_board_read(WebBoard* b, uint8_t* out, uint32_t size)
{
    board_driver_tick(b->driver);
    return static_cast<uint32_t>(b->line->take_due(out, size));
}

// Milliseconds until the next byte is due (0: now); -1 when none waits.
EMSCRIPTEN_KEEPALIVE double sim_board_next_ms(WebBoard* b)
{
    const int64_t ns = b->line->next_due_in_ns();
    return ns < 0 ? -1.0 : static_cast<double>(ns) / 1e6;
}

// The flash as the board holds it, for a test to look at.
EMSCRIPTEN_KEEPALIVE void sim_board_peek(WebBoard* b, uint32_t address, uint8_t* out, uint32_t count)
{
    flash_read(b->driver.board.flash, address, out, count);
}

// 1 bootloader, 2 application.
EMSCRIPTEN_KEEPALIVE int sim_board_state(WebBoard* b) { return b->driver.board.state == BoardState::boot ? 1 : 2; }

}  // extern "C"
