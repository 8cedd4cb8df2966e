// Reading a range of board memory into a local file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/local_file.h"
#include "quillan/board.h"

namespace quillan {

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
        if (!block) {
            session.report(event::Notice{event::Note::block_read_failed});
            return block.error();
        }
        session.report(event::BlockRead{address, done, total});
        if (auto taken = sink(*block); !taken) return taken;
    }
    return {};
}

Result<void> read_out(Session& session, uint32_t address, std::span<uint8_t> into)
{
    if (into.size() > UINT32_MAX) return make_error(Errc::invalid_argument, "more than 4 GiB to read");
    size_t at = 0;
    return read_out(session, address, static_cast<uint32_t>(into.size()),
                    [&](std::span<const uint8_t, block_size> block) -> Result<void> {
                        const size_t n = std::min<size_t>(block_size, into.size() - at);
                        std::memcpy(into.data() + at, block.data(), n);
                        at += n;
                        return {};
                    });
}

Result<ReadoutOutcome> read_out(Session& session, const std::string& path, uint32_t address, uint32_t length)
{
    session.report(event::ReadoutStarted{path});
    session.report(event::LocalFileOpening{path, event::FileAccess::write});
    LocalFile out(std::fopen(path.c_str(), "wb"));
    if (!out) {
        session.report(event::Notice{event::Note::readout_file_failed});
        return make_error(Errc::file_open_failed, path);
    }
    auto complete = read_out(session, address, length, [&](std::span<const uint8_t, block_size> block) -> Result<void> {
        if (std::fwrite(block.data(), 1, block_size, out.get()) == block_size || !std::ferror(out.get())) return {};
        session.report(event::Notice{event::Note::file_write_failed});
        return make_error(Errc::file_write_failed, "could not write the output file");
    });
    // A buffered write may fail only at the close.
    if (complete && !local_finish(out)) {
        session.report(event::Notice{event::Note::file_write_failed});
        complete = make_error(Errc::file_write_failed, "could not write the output file");
    }
    session.report(event::Notice{complete ? event::Note::readout_finished : event::Note::readout_failed});
    out.reset();

    const bool started = run_application(session).ok();
    if (!complete) return complete.error();
    return ReadoutOutcome{started};
}

}  // namespace quillan
