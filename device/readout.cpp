// Reading a range of board memory into a local file.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/errno_text.h"
#include "host/local_file.h"
#include "quillan/board.h"

namespace quillan {

using namespace detail;

// Reads whole blocks in ascending order and passes each to the sink before the next is read. A
// length that is no multiple of the block size is rounded up, so the sink may get bytes past the
// range. The first failure, of a read or of the sink, ends the readout.
Result<void> read_out(Session& session, uint32_t address, uint32_t length, const BlockSink& sink)
{
    // Counted in 32 bits: up to 2^25 blocks for a length near 4 GiB.
    const uint32_t blocks = length / block_size + (length % block_size != 0 ? 1 : 0);
    session.report(event::BlockCount{blocks});
    const uint64_t total = uint64_t{blocks} * block_size;
    uint64_t done = 0;
    for (uint32_t i = 0; i < blocks; ++i, address += block_size) {
        session.report(event::BlockReading{address});
        done += block_size;
        const auto block = read_block(session, address);
        if (!block) return failed_at(Failure::block_read_failed, block.error());
        session.report(event::BlockRead{address, done, total});
        if (auto taken = sink(*block); !taken) return taken;
    }
    return {};
}

Result<void> read_out(Session& session, uint32_t address, std::span<uint8_t> into)
{
    // The block reader takes a 32-bit length, so a larger size would be cut by the cast below.
    if (into.size() > UINT32_MAX) return make_error(Errc::invalid_argument, "more than 4 GiB to read");
    size_t at = 0;
    return read_out(session, address, static_cast<uint32_t>(into.size()),
                    [&](std::span<const uint8_t, block_size> block) -> Result<void> {
                        // The last block is cut to the room left: 200 bytes take 128 from the
                        // first block and 72 from the second.
                        const size_t n = std::min<size_t>(block_size, into.size() - at);
                        std::memcpy(into.data() + at, block.data(), n);
                        at += n;
                        return {};
                    });
}

// The file is written in whole blocks, so a length of 200 gives 256 bytes.
Result<void> read_out(Session& session, const std::string& path, uint32_t address, uint32_t length)
{
    session.report(event::ReadoutStarted{path});
    session.report(event::LocalFileOpening{path, event::FileAccess::write});
    // Cleared so that a value from an earlier call is not reported if fopen fails without setting
    // one.
    errno = 0;
    LocalFile out(std::fopen(path.c_str(), "wb"));
    if (!out) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        Error e = make_error(Failure::readout_file_failed, Errc::file_open_failed,
                             "Could not create local file " + path + ": " + errno_text(err));
        e.system_error = err;
        return e;
    }
    const auto unwritten = [] {
        return make_error(Failure::file_write_failed, Errc::file_write_failed, "could not write the output file");
    };
    auto complete = read_out(session, address, length, [&](std::span<const uint8_t, block_size> block) -> Result<void> {
        if (std::fwrite(block.data(), 1, block_size, out.get()) == block_size || !std::ferror(out.get())) return {};
        return unwritten();
    });
    // A buffered write may fail only at the close.
    if (complete && !local_finish(out)) return unwritten();
    return complete;
}

}  // namespace quillan
