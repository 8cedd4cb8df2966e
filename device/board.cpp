// The master's requests to the board: version query, starting the
// application or the bootloader, erasing a sector, writing the signature,
// writing and reading a block.
#include <cstring>
#include <optional>
#include <vector>

#include "link/frame.h"
#include "link/protocol.h"
#include "quillan/board.h"
#include "quillan/deadline.h"

namespace quillan {

using namespace detail;

using namespace std::chrono_literals;

namespace {

// The text takes the reply's low length byte, its terminating zero included;
// the last byte copied is always replaced by the terminator.
std::string version_text(const std::vector<uint8_t>& data)
{
    size_t n = data.size() & 0xFF;
    if (n > 15) n = 15;
    if (n == 0) return {};
    char text[16];
    std::memcpy(text, data.data(), n);
    text[n - 1] = 0;
    return text;
}

Request board_request(uint8_t cls, uint8_t command, std::chrono::milliseconds timeout, int retries)
{
    return Request{.cls = cls, .command = command, .timeout = timeout, .retries = retries};
}

void put_address(Request& r, uint32_t address)
{
    put_be32(r.head.data(), address);
    r.head_size = 4;
}

}  // namespace

Result<BoardState> identify(Session& session, IdentifyOptions options)
{
    int tries = options.tries;
    session.report(event::Notice{event::Note::identifying});
    Request r = board_request(CLASS_READ, CMD_VERSION, 1500ms, 1);
    r.data = std::span<const uint8_t>(TOOL_ID, sizeof TOOL_ID);
    if (tries < 1) tries = 1;

    std::optional<Reply> reply;
    for (int i = 0; i < tries && !reply; ++i) {
        if (auto waited = pause(session, 10ms); !waited) return waited.error();
        auto answer = transact(session, r);
        if (answer) {
            reply = std::move(*answer);
        } else if (const Errc code = answer.error().code;
                   code == Errc::port_lost || code == Errc::fence_unanswered || code == Errc::write_stalled) {
            return answer.error();
        }
    }
    if (!reply) return make_error(Errc::no_reply, "no board answered the version query");

    // A reply too short to hold the four letters holds no "BOOT".
    const bool boot = reply->data.size() >= 4 && std::memcmp(reply->data.data(), "BOOT", 4) == 0;
    const BoardState state = boot ? BoardState::bootloader : BoardState::application;
    session.report(event::VersionSeen{state, version_text(reply->data)});
    return state;
}

Result<void> run_application(Session& session)
{
    const auto reply = transact(session, board_request(CLASS_EXEC, CMD_RUN_APP, 5000ms, 1));
    if (!reply) return failed_at(Failure::application_start_failed, reply.error());
    session.report(event::Notice{event::Note::application_starting});
    if (auto waited = pause(session, 500ms); !waited) return waited;
    (void)identify(session, {.tries = 5});  // shows what came up; the start itself has been acknowledged
    return pause(session, 50ms);            // fails only when the session was stopped
}

Result<BoardState> run_bootloader(Session& session)
{
    if (transact(session, board_request(CLASS_EXEC, CMD_RUN_BOOT, 2000ms, 1))) {
        session.report(event::Notice{event::Note::bootloader_starting});
        if (auto waited = pause(session, 200ms); !waited) return waited.error();
        const auto state = identify(session, {.tries = 5});
        if (auto waited = pause(session, 50ms); !waited) return waited.error();
        if (state) {
            session.report(event::Notice{event::Note::bootloader_ready});
            return state;
        }
    }
    return make_error(Failure::bootloader_start_failed, Errc::no_reply, "unable to start bootloader");
}

Result<void> erase_sector(Session& session, uint32_t address)
{
    Request r = board_request(CLASS_EXEC, CMD_ERASE, 1000ms, 3);
    put_be32(r.head.data(), address);  // and four zero bytes
    r.head_size = 8;
    const auto reply = transact(session, r);
    session.report(event::SectorErased{address, reply.ok()});
    if (!reply) return reply.error();
    return {};
}

Result<void> write_signature(Session& session, uint32_t address, uint32_t value)
{
    Request r = board_request(CLASS_WRITE, CMD_MEM_WRITE, 1000ms, 3);
    put_address(r, address);
    // The value goes out in the board's memory order, least significant byte first.
    for (int i = 0; i < 4; ++i) r.head[4 + i] = static_cast<uint8_t>(value >> (8 * i));
    r.head_size = 8;
    const auto reply = transact(session, r);
    if (!reply) return failed_at(Failure::signature_failed, reply.error());
    session.report(event::Notice{event::Note::signature_written});
    return {};
}

Result<void> write_block(Session& session, uint32_t address, std::span<const uint8_t, block_size> block)
{
    Request r = board_request(CLASS_WRITE, CMD_MEM_WRITE, 1000ms, 3);
    put_address(r, address);
    r.data = block;
    const auto reply = transact(session, r);
    if (!reply) return reply.error();
    return {};
}

Result<Block> read_block(Session& session, uint32_t address)
{
    Request r = board_request(CLASS_READ, CMD_MEM_READ, 1000ms, 3);
    r.head[0] = static_cast<uint8_t>(block_size);
    put_be32(r.head.data() + 1, address);
    r.head_size = 5;
    const auto reply = transact(session, r);
    if (!reply) return reply.error();
    // Behind a short reply's data lie stale bytes, not memory.
    if (reply->data.size() < block_size) {
        session.report(event::ShortReply{static_cast<uint16_t>(reply->data.size()), static_cast<uint16_t>(block_size)});
        return make_error(Errc::refused, "short memory read reply");
    }
    Block block;
    std::memcpy(block.data(), reply->data.data(), block_size);
    return block;
}

}  // namespace quillan
