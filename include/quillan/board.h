// The board's requests, and the firmware update and memory read-out built on them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>
#include <string>

#include "quillan/export.h"
#include "quillan/image.h"
#include "quillan/result.h"
#include "quillan/session.h"

namespace QUILLAN_API quillan {

constexpr uint32_t block_size = 128;
using Block = std::array<uint8_t, block_size>;

constexpr uint32_t signature_address = 0x08010100;
constexpr uint32_t signature_update_requested = 0xFFFFAFF0;
constexpr uint32_t signature_update_done = 0xFFFFAFFC;

struct IdentifyOptions {
    int tries = 1;  // version queries sent at most
};
// Asks for the board's version up to `tries` times; no_reply when none came.
Result<BoardState> identify(Session& session, IdentifyOptions options = {});
// Starts the application, then shows what came up (a version query).
Result<void> run_application(Session& session);
// Starts the bootloader and asks what runs afterwards.
Result<BoardState> run_bootloader(Session& session);
Result<void> erase_sector(Session& session, uint32_t address);
Result<void> write_signature(Session& session, uint32_t address, uint32_t value);
Result<void> write_block(Session& session, uint32_t address, std::span<const uint8_t, block_size> block);
// The block's bytes as the reply holds them.
Result<Block> read_block(Session& session, uint32_t address);

struct UpdateOptions {
    bool verify = false;  // read every written block back and compare
    // The board's identity (a unique-ID area, a serial number the line
    // wrote): identity->size() bytes from identity_address on, read once the
    // bootloader runs and before anything is erased. Left empty when the
    // update ended before it was read; null or empty: nothing is read.
    uint32_t identity_address = 0;
    std::vector<uint8_t>* identity = nullptr;
};
// The firmware update of a board found in `state`: signature, bootloader,
// erase, the image's blocks (all-0xFF blocks left out), signature,
// application start. The value is the state the board was programmed in.
Result<BoardState> update(Session& session, BoardState state, const Image& image, UpdateOptions options = {});

// Where a read-out's bytes go, one block at a time; an error ends the read-out.
using BlockSink = std::function<Result<void>(std::span<const uint8_t, block_size> block)>;
// Reads `length` bytes from `address` on, in whole blocks, into `sink`. An
// error when a block did not come or the sink refused it.
Result<void> read_out(Session& session, uint32_t address, uint32_t length, const BlockSink& sink);
// The same into the caller's buffer: `into.size()` bytes from `address` on.
Result<void> read_out(Session& session, uint32_t address, std::span<uint8_t> into);

// The same into the file at `path` (whole blocks; what was read stays when a
// later block fails). The command line starts the application afterwards.
Result<void> read_out(Session& session, const std::string& path, uint32_t address, uint32_t length);

}  // namespace quillan
