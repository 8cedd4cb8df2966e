/*
 * Folds a port's events into two records: PortLive for what is happening now, PortOutcome for what
 * the run achieved. track_event must see the events in order, since the first version text and the
 * first block's time decide how later ones are taken. block_rate then works from the times and
 * byte counts that block_moved stored.
 */
#include "app/port_track.h"

#include <string_view>
#include <variant>

#include "app/console_out.h"
#include "app/console_sink.h"
#include "quillan/board.h"
#include "quillan/catalogue.h"

namespace {

using namespace quillan::event;

void block_moved(PortLive& live, uint64_t done, uint64_t total)
{
    const auto now = std::chrono::steady_clock::now();
    // Set once and then kept, as the start of the rate's clock; last_block moves on with each
    // block.
    if (!live.first_block) live.first_block = now;
    live.last_block = now;
    live.bytes_done = done;
    live.bytes_total = total;
}

}  // namespace

void track_event(const quillan::Event& event, PortLive& live, PortOutcome& outcome)
{
    // The first version text fills version_before; a later one goes to version_after and replaces
    // what was there.
    if (const auto* e = std::get_if<VersionSeen>(&event)) {
        (outcome.version_before.empty() ? outcome.version_before : outcome.version_after) = e->text;
        live.state = e->state == quillan::BoardState::bootloader ? "bootloader" : "application";
    } else if (std::holds_alternative<ReplyTimeout>(event)) {
        ++outcome.retries;
    } else if (std::holds_alternative<SectorErased>(event)) {
        live.state = "erasing";
    } else if (const auto* e = std::get_if<BlockWritten>(&event)) {
        live.state = "writing";
        block_moved(live, e->bytes_done, e->bytes_total);
        outcome.bytes = e->bytes_done;
    } else if (const auto* e = std::get_if<BlockCount>(&event)) {
        live.state = "reading";
        // Widened to 64 bits before the multiplication, so that a large block count does not wrap.
        live.bytes_total = uint64_t{e->blocks} * quillan::block_size;
    } else if (const auto* e = std::get_if<BlockRead>(&event)) {
        live.state = "reading";
        block_moved(live, e->bytes_done, e->bytes_total);
        outcome.bytes = e->bytes_done;
    } else if (const auto* e = std::get_if<Verify>(&event)) {
        if (e->phase == VerifyPhase::started) live.state = "verifying";
    } else if (const auto* e = std::get_if<Notice>(&event)) {
        // A later version query belongs to the bootloader's or the application's start.
        const bool later_query = e->note == Note::identifying && !outcome.version_before.empty();
        // Notes without a state of their own leave the row as it is, and so does a repeated
        // identifying note once a version is known.
        if (const char* state = live_state(e->note); state && !later_query) live.state = state;
    }
}

std::optional<std::string> failure_of(const quillan::Event& event)
{
    if (!quillan::is_failure(event)) return std::nullopt;
    return std::string(trimmed_line(console_text(event)));
}

double block_rate(const PortLive& live)
{
    // Also keeps the division from a zero time when both blocks got the same clock reading.
    if (!live.first_block || live.last_block <= *live.first_block) return 0;
    const double seconds = std::chrono::duration<double>(live.last_block - *live.first_block).count();
    // The first block's bytes moved before the clock started.
    return static_cast<double>(live.bytes_done - quillan::block_size) / seconds;
}
