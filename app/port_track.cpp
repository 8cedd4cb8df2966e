#include "app/port_track.h"

#include <string_view>
#include <variant>

#include "app/console_sink.h"
#include "quillan/board.h"

namespace {

using namespace quillan::event;

const char* note_state(Note note)
{
    switch (note) {
    case Note::identifying: return "identifying";
    case Note::bootloader_starting: return "starting bootloader";
    case Note::update_signature_set: return "signature set";
    case Note::download_completed: return "signature";
    case Note::application_starting: return "starting application";
    default: return nullptr;
    }
}

bool failed_note(Note note)
{
    switch (note) {
    case Note::application_start_failed:
    case Note::bootloader_start_failed:
    case Note::signature_failed:
    case Note::update_signature_failed:
    case Note::block_write_failed:
    case Note::done_signature_failed:
    case Note::image_read_failed:
    case Note::readout_file_failed:
    case Note::block_read_failed:
    case Note::file_write_failed:
    case Note::local_write_failed:
    case Note::readout_failed:
    case Note::local_file_open_failed: return true;
    default: return false;
    }
}

void block_moved(PortLive& live, uint64_t done, uint64_t total)
{
    const auto now = std::chrono::steady_clock::now();
    if (!live.first_block) live.first_block = now;
    live.last_block = now;
    live.bytes_done = done;
    live.bytes_total = total;
}

// The text without the line ends and spaces around it.
std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \n\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \n\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

void track_event(const quillan::Event& event, PortLive& live, PortOutcome& outcome)
{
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
        if (const char* state = note_state(e->note); state && !later_query) live.state = state;
    }
}

std::optional<std::string> failure_of(const quillan::Event& event)
{
    bool failed = false;
    if (const auto* e = std::get_if<Notice>(&event)) failed = failed_note(e->note);
    else if (const auto* e = std::get_if<SectorErased>(&event)) failed = !e->ok;
    else if (const auto* e = std::get_if<Verify>(&event)) failed = e->phase == VerifyPhase::failed;
    else failed = std::holds_alternative<ShortReply>(event);
    if (!failed) return std::nullopt;
    return trimmed(console_text(event));
}

double block_rate(const PortLive& live)
{
    if (!live.first_block || live.last_block <= *live.first_block) return 0;
    const double seconds = std::chrono::duration<double>(live.last_block - *live.first_block).count();
    // The first block's bytes moved before the clock started.
    return static_cast<double>(live.bytes_done - quillan::block_size) / seconds;
}
