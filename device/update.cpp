// The firmware update: signature, bootloader, erase, programming in 128-byte
// blocks with optional read-back, signature, application start.
#include <algorithm>
#include <cstring>

#include "quillan/board.h"

namespace quillan {

using namespace detail;

namespace {

// Both sectors are erased on an update, whatever the size of the image.
constexpr uint32_t app_sectors[2] = {0x08010000, 0x08020000};

bool erased(std::span<const uint8_t, block_size> block)
{
    return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0xFF; });
}

// Reads the block back and compares all 128 bytes, padding included.
Result<void> verify_block(Session& session, uint32_t address, std::span<const uint8_t, block_size> block)
{
    session.report(event::Verify{event::VerifyPhase::started, address});
    const auto read = read_block(session, address);
    if (!read || std::memcmp(read->data(), block.data(), block_size) != 0) {
        session.report(event::Verify{event::VerifyPhase::failed, address});
        if (!read) return read.error();
        return make_error(Errc::verify_mismatch, "verify failed");
    }
    session.report(event::Verify{event::VerifyPhase::ok, address});
    return {};
}

// Sends the image from app_start on, leaving out blocks of 0xFF only.
Result<void> program_image(Session& session, const Image& image, bool verify)
{
    const std::vector<uint8_t>& bytes = image.bytes;
    // A first pass counts the bytes that will be sent, so that progress ends with done equal to
    // total. Both passes must leave out the same blocks: 300 bytes whose second 128 are all 0xFF
    // give 2 x 128 = 256.
    uint64_t total = 0;
    for (size_t at = 0; at < bytes.size(); at += block_size) {
        Block block;
        block.fill(0xFF);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), std::min<size_t>(block_size, bytes.size() - at), block.begin());
        if (!erased(block)) total += block_size;
    }
    uint64_t done = 0;
    Block padded;
    for (size_t at = 0; at < bytes.size(); at += block_size) {
        const uint32_t address = app_start + static_cast<uint32_t>(at);
        const size_t count = std::min<size_t>(block_size, bytes.size() - at);
        // Only a short last block is copied and padded; full ones are sent straight from the
        // image. The padding is 0xFF, so a tail of nothing but 0xFF still counts as erased.
        if (count < block_size) {
            padded.fill(0xFF);
            std::memcpy(padded.data(), bytes.data() + at, count);
        }
        const std::span<const uint8_t, block_size> block(count == block_size ? bytes.data() + at : padded.data(),
                                                         block_size);
        // Relies on the sectors having been erased before: a block left out is not written at all,
        // and old contents would stay.
        if (erased(block)) continue;
        done += block_size;
        if (const auto written = write_block(session, address, block); !written)
            return failed_at(Failure::block_write_failed, written.error());
        session.report(event::BlockWritten{address, done, total});
        if (verify)
            if (const auto same = verify_block(session, address, block); !same) return same;
    }
    return {};
}

}  // namespace

// Runs the update in an order that matters: update signature, bootloader, identity, erase,
// programming, done signature, application start. A step that fails returns at once, so the done
// signature is written only after the image was programmed and, if asked for, verified. The
// returned state is the one run_bootloader gave, or bootloader when the board was not in the
// application at the start.
Result<BoardState> update(Session& session, BoardState state, const Image& image, UpdateOptions options)
{
    // The caller sets the number of identity bytes by the size of the vector. It is noted before
    // the clear, which also keeps old contents from passing as an identity if a later step fails.
    const size_t identity_size = options.identity ? options.identity->size() : 0;
    if (options.identity) options.identity->clear();
    if (const auto r = write_signature(session, signature_address, signature_update_requested); !r)
        return failed_at(Failure::update_signature_failed, r.error());
    session.report(event::Notice{event::Note::update_signature_set});

    BoardState result = BoardState::bootloader;
    if (state == BoardState::application) {
        const auto now = run_bootloader(session);
        if (!now) return now.error();
        result = *now;
    }
    if (identity_size > 0) {
        // A separate buffer, so that the caller's vector is filled only after a complete read.
        std::vector<uint8_t> id(identity_size);
        if (const auto r = read_out(session, options.identity_address, id); !r) return r.error();
        *options.identity = std::move(id);
    }

    for (uint32_t sector : app_sectors)
        if (const auto r = erase_sector(session, sector); !r) return r.error();

    if (const auto r = program_image(session, image, options.verify); !r) return r.error();

    session.report(event::Notice{event::Note::download_completed});
    if (const auto r = write_signature(session, signature_address, signature_update_done); !r)
        return failed_at(Failure::done_signature_failed, r.error());
    session.report(event::Notice{event::Note::done_signature_set});
    if (const auto r = run_application(session); !r) return r.error();
    session.report(event::Notice{event::Note::firmware_updated});
    return result;
}

}  // namespace quillan
