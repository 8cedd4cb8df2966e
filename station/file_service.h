#pragma once

#include <cstdint>

constexpr uint16_t FILE_CHUNK_SIZE = 502;
// A name in a request is at most this long; the buffer adds its terminator.
constexpr uint16_t REMOTE_NAME_MAX = 255;

extern uint32_t transfer_remaining;
extern float transfer_progress;

// Carries out the class-3 request in rx_frame; fills class, command, length
// and data of the reply in tx_frame.
void serve_file_request();
