// Transmission hold (module moxtuhld): the hold of each connection in the
// control segment's hold slots, guarded by MOXNGSSS, with the more severe
// holds (types 2 and 3) also kept as records in the secure queue ZELTCHLD
// so that they outlive the processes.
//
// The agents only raise holds and ask for them; lowering one belongs to the
// node's services, which tu_release_tx serves.
#pragma once

#include <cstdint>

#include "tc/common/shared_state.h"
#include "tc/common/tws.h"

constexpr uint32_t TC_MSG_HOLD_RELEASED_NEW = 40561;   // released with type 1: new work again
constexpr uint32_t TC_MSG_HOLD_RELEASED = 40562;
constexpr uint32_t TC_MSG_HOLD_3 = 40642;
constexpr uint32_t TC_MSG_HOLD_2 = 40643;
constexpr uint32_t TC_MSG_HOLD_1 = 40644;

// Raises the hold of connection `conn` to `type` (1 to 3) unless it is at
// least that already. Always 0.
uint16_t tu_hold_tx(tws* ws, uint16_t conn, uint16_t type);
// Clears the hold of `conn` when `type` is at least the current one. 0.
uint16_t tu_release_tx(tws* ws, uint16_t conn, uint16_t type);
// The hold type of `conn`, and the time it was raised when `time` is given.
[[nodiscard]] uint16_t tu_enquire_tx(tws* ws, uint16_t conn, uint32_t* time);
// Copies the whole hold block (6408 bytes).
void tu_get_hold_state(tws* ws, tc_hold_block* out);
