// Whole-file CRC-32s the serving side learnt while it wrote or read the files
// of its folder, so that a master's file check is answered at once, whatever
// the file's size. A file that changed since has another stamp and is not found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/file_stamp.h"

namespace quillan::detail {

class KnownChecksums {
public:
    void remember(const FileStamp& stamp, uint32_t crc);
    std::optional<uint32_t> find(const FileStamp& stamp) const;

private:
    struct Known {
        FileStamp stamp;
        uint32_t crc;
    };
    // The last few files moved; the oldest gives way.
    std::array<Known, 8> known_{};
    size_t count_ = 0;
    size_t next_ = 0;
};

}  // namespace quillan::detail
