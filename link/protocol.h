// The words both stations speak: request classes, command codes, the
// sizes of a file chunk and of a name, and the tool's identifier.
#pragma once

#include <cstdint>

namespace quillan::detail {

enum : uint8_t { CLASS_READ = 1, CLASS_WRITE = 2, CLASS_EXEC = 3 };

enum : uint8_t {
    CMD_VERSION = 0x02,         // class 1
    CMD_MEM_READ = 0x04,        // class 1
    CMD_MEM_WRITE = 0x02,       // class 2
    CMD_RUN_APP = 0x06,         // class 3 from here on
    CMD_RUN_BOOT = 0x07,
    CMD_ERASE = 0x09,
    CMD_BUS_ROLE = 0x19,
    CMD_FILE_CREATE = 0x20,
    CMD_FILE_WRITE = 0x21,
    CMD_FILE_OPEN = 0x23,
    CMD_FILE_READ = 0x24,
    CMD_DIR = 0x25,
    CMD_FILE_CRC = 0x2A,        // the size and CRC-32 of a whole file
    CMD_MAC = 0x29,
    CMD_BUS_DISCONNECT = 0x30,
    CMD_FILE_REMOVE = 0x38,
    CMD_FAILED = 0xFD,
};

// File data travels in chunks of at most this many bytes.
constexpr uint16_t FILE_CHUNK_SIZE = 502;
// A name in a request is at most this long; a buffer adds its terminator.
constexpr uint16_t REMOTE_NAME_MAX = 255;

// "QX_TOOL170418A" with its terminating zero: sent with every version
// request, and a serving station's own version.
constexpr uint8_t TOOL_ID[15] = {'Q', 'X', '_', 'T', 'O', 'O', 'L', '1', '7', '0', '4', '1', '8', 'A', 0};

}  // namespace quillan::detail
