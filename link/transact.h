// The master's one way to ask the other side: send tx_frame, await a reply
// with the expected command, repeat on time-out.
#pragma once

#include <cstdint>

struct Link;

// 1 when rx_frame holds a reply with expected_cmd, 0 when none came.
uint8_t transact(Link& link, uint8_t expected_cmd, uint16_t timeout_ms, uint8_t retries);
// As transact, but a reply with other_cmd (a refusal such as CMD_FAILED) also
// ends the wait; the caller tells the two apart by rx_frame's command.
uint8_t transact_either(Link& link, uint8_t expected_cmd, uint8_t other_cmd, uint16_t timeout_ms, uint8_t retries);
