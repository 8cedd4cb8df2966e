// The serving station's file and bus commands, carried out on its folder.
#pragma once

#include <cstdint>
#include <string>

#include "host/file_stamp.h"
#include "host/local_file.h"
#include "link/crc32.h"
#include "link/frame.h"
#include "quillan/events.h"
#include "station/known_checksums.h"

namespace quillan::detail {

// What the serving side keeps between the requests of a transfer.
struct FileService {
    std::string folder;  // where the names are taken from; empty: the working folder
    LocalFile reading;  // the file being sent to the master
    LocalFile writing;  // the file being received from it
    uint32_t transfer_remaining = 0;
    uint32_t transfer_size = 0;  // as announced
    float transfer_progress = 0;
    // The CRC-32 of each file runs along as its chunks are written or read,
    // so that the file check needs no reading of its own.
    uint32_t writing_crc = CRC32_START;
    uint32_t reading_crc = CRC32_START;  // of the file's bytes from its start
    uint64_t reading_done = 0;
    FileStamp reading_stamp;  // the file being sent, as it was at its open
    bool reading_stamped = false;
    KnownChecksums known;
};

// A file the check reads itself (one no transfer has moved, or one changed
// since) may be this large at most: the answer must come well within the
// master's time-out, and the serve loop must see its quit key meanwhile.
constexpr uint64_t FILE_CHECK_READ_MAX = 16u * 1024 * 1024;

// Carries out the class-3 request; fills class, command, length and data of
// the reply. The request's data may be changed (a shown text is terminated).
// What it does is reported to `report`.
void serve_file_request(FileService& service, FrameBuffer& request, FrameBuffer& reply, const quillan::Reporter& report);

}  // namespace quillan::detail
