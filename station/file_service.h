// The serving station's file and bus commands, carried out on the working
// directory.
#pragma once

#include <cstdint>

#include "host/local_file.h"
#include "link/frame.h"
#include "quillan/events.h"

// What the serving side keeps between the requests of a transfer.
struct FileService {
    LocalFile reading;  // the file being sent to the master
    LocalFile writing;  // the file being received from it
    uint32_t transfer_remaining = 0;
    uint32_t transfer_size = 0;  // as announced
    float transfer_progress = 0;
};

// Carries out the class-3 request; fills class, command, length and data of
// the reply. The request's data may be changed (a shown text is terminated).
// What it does is reported to `report`.
void serve_file_request(FileService& service, FrameBuffer& request, FrameBuffer& reply, const quillan::Reporter& report);
