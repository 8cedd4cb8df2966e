// The client side of Telnet (RFC 854/855) with the Com Port Control Option
// (RFC 2217), as a pure codec: bytes from the network in, data and the
// answers owed to the server out. No sockets, no clocks; every buffer is
// bounded, whatever the server sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillan/port.h"

namespace quillan::detail::telnet {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_COM_PORT = 44;

// Com Port Control Option commands, client to server; the server answers
// with the same command plus SERVER_OFFSET.
constexpr uint8_t CPC_SIGNATURE = 0, CPC_SET_BAUDRATE = 1, CPC_SET_DATASIZE = 2, CPC_SET_PARITY = 3,
                  CPC_SET_STOPSIZE = 4, CPC_SET_CONTROL = 5, CPC_PURGE_DATA = 12;
constexpr uint8_t CPC_SERVER_OFFSET = 100;
constexpr uint8_t CPC_PARITY_NONE = 1, CPC_PARITY_ODD = 2, CPC_PARITY_EVEN = 3;
constexpr uint8_t CPC_STOPSIZE_1 = 1, CPC_STOPSIZE_2 = 2;
constexpr uint8_t CPC_CONTROL_NO_FLOW = 1;
// Purge the server's buffer of bytes that came from the serial line.
constexpr uint8_t CPC_PURGE_RECEIVE = 1;

// The line settings as the server last reported them.
struct ComPortAnswers {
    uint32_t rate = 0;
    uint8_t data_size = 0;
    uint8_t parity = 0;    // CPC_PARITY_*
    uint8_t stop_size = 0; // CPC_STOPSIZE_*
    uint8_t control = 0;
};

// Doubles every 0xFF of `in` into `out` (which must hold 2 * in.size() bytes
// for all of it); returns the bytes written. Stops early, at a whole input
// byte, when `out` is full; `taken` says how many input bytes went out.
size_t escape(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& taken);

class Codec {
public:
    // Bytes owed to the server (negotiation answers, requests) wait here
    // until the transport sends them; beyond its size they are dropped.
    static constexpr size_t OUTBOX_SIZE = 4096;
    // A subnegotiation longer than this is no com-port answer and is dropped.
    static constexpr size_t SUBNEG_MAX = 16;

    // The client's opening: binary both ways and the com-port option.
    void start();

    // Takes bytes from the network in place: the data among them is moved to
    // the front of `bytes` (never more than came in) and its count returned.
    // Commands and negotiation are consumed; answers go to the outbox.
    size_t decode(std::span<uint8_t> bytes);

    // Asks the server to set the line; answers arrive through decode.
    void request_settings(uint32_t rate, const quillan::LineSettings& settings);
    bool settings_answered() const { return answered_ == ALL_ANSWERS; }
    const ComPortAnswers& answers() const { return answers_; }
    // Whether the server's answers are the settings last asked for.
    bool settings_confirmed() const;
    // Asks the server to drop what it holds from the serial line.
    void request_purge();

    // The server agreed to (or refused) the com-port option.
    bool com_port_accepted() const { return local_[OPT_COM_PORT].enabled; }
    bool com_port_refused() const { return com_port_refused_; }
    bool binary_out() const { return local_[OPT_BINARY].enabled; }
    bool binary_in() const { return remote_[OPT_BINARY].enabled; }
    // The server has answered both of the opening's binary requests.
    bool binary_answered() const { return !local_[OPT_BINARY].asked && !remote_[OPT_BINARY].asked; }

    std::span<const uint8_t> outbox() const { return {outbox_.data(), outbox_size_}; }
    void clear_outbox() { outbox_size_ = 0; }

private:
    enum class State : uint8_t { data, iac, option, sub_option, sub_data, sub_iac };
    struct OptionState {
        bool enabled = false;
        bool asked = false;  // a request of ours awaits its answer
    };
    static constexpr uint8_t ALL_ANSWERS = 0x1F;

    void put(std::initializer_list<uint8_t> bytes);
    void put_escaped(uint8_t byte);
    void negotiate(uint8_t verb, uint8_t option);
    void ask(uint8_t verb, uint8_t option);
    void subnegotiation_done();
    void com_port_answer(uint8_t command, std::span<const uint8_t> value);

    State state_ = State::data;
    uint8_t verb_ = 0;
    uint8_t sub_option_ = 0;
    bool sub_overflow_ = false;
    size_t sub_size_ = 0;
    std::array<uint8_t, SUBNEG_MAX> sub_{};
    std::array<OptionState, 256> local_{};   // options we perform (WILL/WONT)
    std::array<OptionState, 256> remote_{};  // options the server performs (DO/DONT)
    bool com_port_refused_ = false;
    ComPortAnswers asked_{};
    ComPortAnswers answers_{};
    uint8_t answered_ = 0;
    std::array<uint8_t, OUTBOX_SIZE> outbox_{};
    size_t outbox_size_ = 0;
};

}  // namespace quillan::detail::telnet
