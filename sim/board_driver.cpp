#include "sim/board_driver.h"

#include <algorithm>
#include <string>

uint64_t board_since_start_us(const BoardDriver& d, uint64_t t_ns) { return t_ns > d.start_ns ? (t_ns - d.start_ns) / 1000 : 0; }

namespace {


// Sends over the line, through its noise when it has any.
bool send_bytes(BoardDriver& d, const uint8_t* bytes, size_t count)
{
    if (!d.noisy) return d.line->send(bytes, count);
    d.noise_buf.clear();
    const LineDamage damage = line_model_pass(d.noise_tx, bytes, count, d.noise_buf);
    if (damage.any()) log_noise(d.log, board_since_start_us(d, d.line->now_ns()), "tx", damage);
    return d.noise_buf.empty() || d.line->send(d.noise_buf.data(), d.noise_buf.size());
}

void send_reply(BoardDriver& d, const ReplyPlan& plan)
{
    if (plan.busy_ms) d.line->wait_until_ns(d.line->now_ns() + uint64_t{plan.busy_ms} * 1000000);
    if (!plan.answer) return;
    if (plan.programmed && d.set.program_us) d.line->wait_until_ns(d.line->now_ns() + uint64_t{d.set.program_us} * 1000);
    std::string faults;
    auto note = [&faults](const char* name) { faults += (faults.empty() ? "" : ",") + std::string(name); };

    if (plan.faults[FAULT_GARBAGE]) {
        const std::vector<uint8_t> junk = board_garbage();
        if (!send_bytes(d, junk.data(), junk.size())) return;
        note(fault_name(FAULT_GARBAGE));
    }
    if (plan.faults[FAULT_WRONG_CMD]) {
        FrameBuffer wrong;
        board_wrong_reply(d.board, wrong);
        const size_t n = frame_seal(wrong);
        if (!send_bytes(d, wrong.bytes.data(), n)) return;  // nobody takes what the board sends
        log_tx(d.log, board_since_start_us(d, d.line->now_ns()), plan.kind, wrong, fault_name(FAULT_WRONG_CMD));
    }
    FrameBuffer& reply = d.board.reply;
    const size_t n = frame_seal(reply);
    if (plan.faults[FAULT_BAD_CRC]) {
        reply[n - 1] ^= 0xA5;
        note(fault_name(FAULT_BAD_CRC));
    }
    if (plan.short_read) note("short-read");
    if (!send_bytes(d, reply.bytes.data(), n)) return;
    log_tx(d.log, board_since_start_us(d, d.line->now_ns()), plan.kind, reply, faults);
}

void begin_reboot(BoardDriver& d, BoardState target)
{
    d.rebooting = true;
    d.reboot_drop_logged = false;
    d.reboot_target = target;
    d.reboot_end_ns = d.line->now_ns() + uint64_t{d.set.reboot_ms} * 1000000;
    d.receiver = FrameReceiver{};
}

// Ends the reboot if it is over at `now`; the board came up at the reboot's end.
void finish_reboot_if_due(BoardDriver& d, uint64_t now)
{
    if (!d.rebooting || now < d.reboot_end_ns) return;
    d.rebooting = false;
    d.board.state = d.reboot_target;
    d.receiver = FrameReceiver{};
    log_state(d.log, board_since_start_us(d, d.reboot_end_ns), d.board.state);
}

// Feeds one chunk that was read at `t_read`. On a modelled line byte i of the
// chunk went on the line when the line was free, at the earliest when the read
// found it, and has arrived one byte time later; a request is taken when its
// last byte has arrived. On a device paced by the line itself, byte i of n is
// taken to have arrived (n - 1 - i) byte times before the read that found it.
void take_bytes(BoardDriver& d, const uint8_t* bytes, size_t count, uint64_t t_read)
{
    finish_reboot_if_due(d, t_read);  // bytes read after the reboot's end are taken
    for (size_t i = 0; i < count; ++i) {
        if (d.rebooting) {
            if (!d.reboot_drop_logged) log_drop(d.log, board_since_start_us(d, t_read), "reboot");
            d.reboot_drop_logged = true;
            return;
        }
        uint64_t on_line = t_read;
        if (d.model_rx) {
            on_line = std::max(t_read, d.rx_line_free_ns);
            d.rx_line_free_ns = on_line + d.line->pace_ns();
        } else {
            const uint64_t back = (count - 1 - i) * d.line->pace_ns();
            on_line = t_read > back ? t_read - back : t_read;
        }
        const bool idle = d.receiver.rx_state == 0;
        const FrameResult r = frame_receive_byte(d.receiver, d.request, bytes[i]);
        if (idle && r == FRAME_PENDING) d.frame_start_ns = on_line;
        if (r == FRAME_COMPLETE) {
            if (d.model_rx) d.line->wait_until_ns(d.rx_line_free_ns);
            log_rx(d.log, board_since_start_us(d, d.frame_start_ns), d.request);
            const ReplyPlan plan = board_handle(d.board, d.request);
            send_reply(d, plan);
            if (plan.next == NEXT_REBOOT_APP) begin_reboot(d, BoardState::app);
            if (plan.next == NEXT_REBOOT_BOOT) begin_reboot(d, BoardState::boot);
            finish_reboot_if_due(d, d.line->now_ns());
        } else if (r == FRAME_CRC_ERROR) {
            log_drop(d.log, board_since_start_us(d, t_read), "crc");
        } else if (r == FRAME_FRAMING_ERROR) {
            // The rest of an oversized frame would be read as frames of its own.
            log_drop(d.log, board_since_start_us(d, t_read), "length");
            d.line->drain();
            return;
        }
    }
}

}  // namespace

void board_driver_start(BoardDriver& d, BoardLine& line, bool model_rx, uint64_t seed)
{
    d.line = &line;
    d.model_rx = model_rx;
    if (!line_rates_quiet(d.set.noise)) {
        const uint64_t s = d.set.seed_given ? d.set.seed : seed;
        line_model_init(d.noise_rx, d.set.noise, s, 0);
        line_model_init(d.noise_tx, d.set.noise, s, 1);
        d.noisy = true;
        log_line_settings(d.log, board_since_start_us(d, line.now_ns()), d.set.noise, s);
    }
    log_state(d.log, board_since_start_us(d, line.now_ns()), d.board.state);
}

void board_driver_tick(BoardDriver& d) { finish_reboot_if_due(d, d.line->now_ns()); }

void board_driver_take(BoardDriver& d, const uint8_t* bytes, size_t count, uint64_t t_read)
{
    if (!d.noisy) {
        take_bytes(d, bytes, count, t_read);
        return;
    }
    std::vector<uint8_t> got;
    const LineDamage damage = line_model_pass(d.noise_rx, bytes, count, got);
    if (damage.any()) log_noise(d.log, board_since_start_us(d, t_read), "rx", damage);
    take_bytes(d, got.data(), got.size(), t_read);
}

