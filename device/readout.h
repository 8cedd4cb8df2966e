// Reading a range of board memory into a local file.
#pragma once

#include <cstdint>

struct Link;

struct ReadoutResult {
    bool complete;             // every block read and written to the file
    bool application_started;  // the board acknowledged the start afterwards
};

// Reads `length` bytes from `start_address` on (whole 128-byte blocks) into
// the file `file_name`, then starts the application.
ReadoutResult memory_readout(Link& link, const char* file_name, uint32_t start_address, uint32_t length);
