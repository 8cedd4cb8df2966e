// The board's end of the serial line: a pseudo-terminal it creates, or an
// existing serial device; sending paced at a baud rate on a monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/board_line.h"

struct Line final : BoardLine {
    int fd = -1;          // pty master or the device
    int slave_keep = -1;  // an open slave, so the master never sees a hang-up
    std::string path;     // the slave's path, or the device's
    std::string link;     // symlink to remove at close
    uint64_t byte_ns = 0; // wire time of one byte (10 bits); 0: no pacing
    uint64_t free_at_ns = 0;  // when the last byte sent has left the wire
    uint64_t packet_ns = 0;   // paced bytes wait for the next tick of this period (0: none)

    uint64_t now_ns() override;
    void wait_until_ns(uint64_t t_ns) override;
    bool send(const uint8_t* bytes, size_t count) override;
    void drain() override;
    uint64_t pace_ns() const override { return byte_ns; }
};

uint64_t clock_ns();
// Returns at `t_ns` on clock_ns, as closely as the machine allows: sleeps the
// bulk of the wait and polls the clock for the rest.
void wait_until_ns(uint64_t t_ns);

// Both print their own error on stderr and return false.
bool line_open_pty(Line& line);
bool line_open_device(Line& line, const std::string& path, uint32_t baud);
bool line_make_link(Line& line, const std::string& link_path);
void line_close(Line& line);

// Paces at `baud` from now on (10 bits per byte); 0 turns pacing off.
void line_set_pace(Line& line, uint32_t baud);
// Reads what is waiting: the count, 0 when nothing is, -1 when the line is gone.
long line_read(Line& line, uint8_t* buf, size_t size);
// Sends the bytes, each made available no earlier than the wire would deliver
// it; false when the peer has not taken them within a second.
bool line_send(Line& line, const uint8_t* bytes, size_t count);
