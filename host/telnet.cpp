/*
 * Separates serial data from Telnet commands in a received byte stream and queues the replies and
 * line-setting requests that go back. decode() runs a state machine over the input, handing option
 * verbs to negotiate() and finished subnegotiations to com_port_answer(). Replies and requests
 * share one outbox, which the caller sends and clears. A settings request is settled by later
 * decode() calls, which collect the answers that settings_confirmed() compares with what was
 * asked.
 */
#include "host/telnet.h"

namespace quillan::detail::telnet {

namespace {

// What this client takes part in: binary both ways (firmware images are
// 8-bit data), suppress-go-ahead both ways (servers offer it), and the
// com-port option on our side. Everything else is refused.
bool local_accepted(uint8_t option)
{
    return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}
bool remote_accepted(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }

uint8_t parity_code(quillan::Parity p)
{
    // The result is the wire code, so it can be compared directly with the byte the server sends
    // back.
    switch (p) {
    case quillan::Parity::even: return CPC_PARITY_EVEN;
    case quillan::Parity::odd: return CPC_PARITY_ODD;
    default: return CPC_PARITY_NONE;
    }
}

}  // namespace

size_t escape(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& taken)
{
    size_t w = 0;
    taken = 0;
    for (const uint8_t b : in) {
        // A doubled byte is never split between calls: with input 41 FF and two bytes of room,
        // only 41 goes out and taken is 1, so the caller resumes at FF.
        const size_t need = b == IAC ? 2 : 1;
        if (out.size() - w < need) break;
        out[w++] = b;
        if (b == IAC) out[w++] = IAC;
        ++taken;
    }
    return w;
}

void Codec::put(std::initializer_list<uint8_t> bytes)
{
    // Whole commands only: half a command would desynchronise the server.
    if (OUTBOX_SIZE - outbox_size_ < bytes.size()) return;
    for (const uint8_t b : bytes) outbox_[outbox_size_++] = b;
}

void Codec::put_escaped(uint8_t byte)
{
    if (byte == IAC) put({IAC, IAC});
    else put({byte});
}

void Codec::ask(uint8_t verb, uint8_t option)
{
    // WILL and WONT speak of our side, DO and DONT of the server's; the same option number has
    // separate state in each table.
    OptionState& s = (verb == WILL || verb == WONT) ? local_[option] : remote_[option];
    s.asked = true;
    put({IAC, verb, option});
}

void Codec::start()
{
    // Until this has run no request is marked as asked, so binary_answered() already reads true.
    ask(WILL, OPT_BINARY);
    ask(DO, OPT_BINARY);
    ask(WILL, OPT_COM_PORT);
}

void Codec::negotiate(uint8_t verb, uint8_t option)
{
    const bool ours = verb == DO || verb == DONT;  // about an option we would perform
    OptionState& s = ours ? local_[option] : remote_[option];
    const bool wanted = verb == DO || verb == WILL;
    const bool accepted = ours ? local_accepted(option) : remote_accepted(option);
    const uint8_t yes = ours ? WILL : DO;
    const uint8_t no = ours ? WONT : DONT;
    const bool was_asked = s.asked;
    // Either answer, yes or no, settles the request; binary_answered() relies on this.
    s.asked = false;
    if (wanted && accepted) {
        // An answer to our own request is not answered again.
        if (!s.enabled && !was_asked) put({IAC, yes, option});
        // Once set, a repeated offer gets no reply, which keeps two peers from acknowledging each
        // other forever. An unasked WILL for OPT_SGA is answered DO the first time and met with
        // silence the second.
        s.enabled = true;
    } else if (wanted) {
        put({IAC, no, option});
    } else {
        // The peer stops (or refuses) the option: acknowledged only when it was on.
        if (s.enabled) put({IAC, no, option});
        s.enabled = false;
        if (ours && option == OPT_COM_PORT) com_port_refused_ = true;
    }
}

void Codec::com_port_answer(uint8_t command, std::span<const uint8_t> value)
{
    switch (command) {
    case CPC_SET_BAUDRATE + CPC_SERVER_OFFSET:
        if (value.size() != 4) return;
        // Most significant byte first: 00 01 C2 00 gives 115200.
        answers_.rate = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                        static_cast<uint32_t>(value[2]) << 8 | value[3];
        // Each kind of answer has its own bit, and the five together make ALL_ANSWERS (0x1F). A
        // value of the wrong length returns before this, so its setting stays unanswered.
        answered_ |= 0x01;
        return;
    case CPC_SET_DATASIZE + CPC_SERVER_OFFSET:
        if (value.size() != 1) return;
        answers_.data_size = value[0];
        answered_ |= 0x02;
        return;
    case CPC_SET_PARITY + CPC_SERVER_OFFSET:
        if (value.size() != 1) return;
        answers_.parity = value[0];
        answered_ |= 0x04;
        return;
    case CPC_SET_STOPSIZE + CPC_SERVER_OFFSET:
        if (value.size() != 1) return;
        answers_.stop_size = value[0];
        answered_ |= 0x08;
        return;
    case CPC_SET_CONTROL + CPC_SERVER_OFFSET:
        // Only the flow-control answer; the server also reports DTR, RTS and break here.
        if (value.size() != 1 || value[0] > 3) return;
        answers_.control = value[0];
        answered_ |= 0x10;
        return;
    default: return;  // line and modem state, flow suspension, purge and signature
    }
}

void Codec::subnegotiation_done()
{
    // The size check also protects the next line, which reads sub_[0] and subtracts one from the
    // size.
    if (sub_overflow_ || sub_option_ != OPT_COM_PORT || sub_size_ == 0) return;
    com_port_answer(sub_[0], std::span<const uint8_t>(sub_.data() + 1, sub_size_ - 1));
}

size_t Codec::decode(std::span<uint8_t> bytes)
{
    // Each input byte yields at most one data byte, so out never passes i and writing in place
    // cannot overwrite unread input. The parser state lives in members, so a command may be split
    // across calls.
    size_t out = 0;
    for (size_t i = 0; i < bytes.size();) {
        const uint8_t b = bytes[i];
        switch (state_) {
        case State::data:
            if (b == IAC) state_ = State::iac;
            else bytes[out++] = b;
            break;
        case State::iac:
            state_ = State::data;
            // IAC IAC is a literal 255 in the data. The four verbs are contiguous, 251 to 254, so
            // a range test finds them.
            if (b == IAC) bytes[out++] = b;
            else if (b >= WILL && b <= DONT) verb_ = b, state_ = State::option;
            else if (b == SB) state_ = State::sub_option;
            // Any other command (NOP, data mark, break, go-ahead, a stray SE) carries no data.
            break;
        case State::option:
            negotiate(verb_, b);
            state_ = State::data;
            break;
        case State::sub_option:
            sub_option_ = b;
            sub_size_ = 0;
            sub_overflow_ = false;
            state_ = State::sub_data;
            break;
        case State::sub_data:
            if (b == IAC) state_ = State::sub_iac;
            else if (sub_size_ < SUBNEG_MAX) sub_[sub_size_++] = b;
            else sub_overflow_ = true;
            break;
        case State::sub_iac:
            if (b == IAC) {
                if (sub_size_ < SUBNEG_MAX) sub_[sub_size_++] = b;
                else sub_overflow_ = true;
                state_ = State::sub_data;
            } else if (b == SE) {
                subnegotiation_done();
                state_ = State::data;
            } else {
                // An unterminated subnegotiation: dropped, and the byte read as a command.
                state_ = State::iac;
                // Skips the increment so the same byte is read again in the iac state: after IAC
                // SB 44 101 IAC, a WILL starts a new negotiation.
                continue;
            }
            break;
        }
        ++i;
    }
    return out;
}

void Codec::request_settings(uint32_t rate, const quillan::LineSettings& settings)
{
    asked_.rate = rate;
    asked_.data_size = settings.data_bits;
    asked_.parity = parity_code(settings.parity);
    asked_.stop_size = settings.stop_bits == quillan::StopBits::two ? CPC_STOPSIZE_2 : CPC_STOPSIZE_1;
    asked_.control = CPC_CONTROL_NO_FLOW;
    // Forgets earlier answers, so replies to a previous request cannot confirm this one.
    answered_ = 0;
    put({IAC, SB, OPT_COM_PORT, CPC_SET_BAUDRATE});
    // A rate byte may equal IAC and must then be doubled: 65280 is sent as 00 00 FF FF 00. Parity,
    // stop size and control are small constants and go out unescaped.
    for (const int shift : {24, 16, 8, 0}) put_escaped(static_cast<uint8_t>(rate >> shift));
    put({IAC, SE});
    put({IAC, SB, OPT_COM_PORT, CPC_SET_DATASIZE});
    put_escaped(asked_.data_size);
    put({IAC, SE, IAC, SB, OPT_COM_PORT, CPC_SET_PARITY, asked_.parity, IAC, SE});
    put({IAC, SB, OPT_COM_PORT, CPC_SET_STOPSIZE, asked_.stop_size, IAC, SE});
    put({IAC, SB, OPT_COM_PORT, CPC_SET_CONTROL, asked_.control, IAC, SE});
}

bool Codec::settings_confirmed() const
{
    // The rate must match exactly; a server reporting a nearby rate leaves the settings
    // unconfirmed.
    return settings_answered() && answers_.rate == asked_.rate && answers_.data_size == asked_.data_size &&
           answers_.parity == asked_.parity && answers_.stop_size == asked_.stop_size &&
           answers_.control == asked_.control;
}

// The server's reply to this is ignored by com_port_answer(), so completion is not tracked.
void Codec::request_purge() { put({IAC, SB, OPT_COM_PORT, CPC_PURGE_DATA, CPC_PURGE_RECEIVE, IAC, SE}); }

}  // namespace quillan::detail::telnet
