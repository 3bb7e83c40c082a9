// The transmission entries linked to MU_IDs of the send direction (module
// moxtucmn): for the registry's own use, under its table semaphore.
#pragma once

#include <cstdint>

#include "tc/common/tws.h"

namespace tc_muid_access {

// A linked transmission entry: inside the pool and in use.
tc_tx_entry* tx_of(tws* ws, int32_t tx_index, const char* fn);
// Moves the entry out of, or into, the ready count of its priority queue.
void set_not_ready(tws* ws, uint16_t conn, tc_tx_entry* tx, const char* fn);
void set_ready(tws* ws, uint16_t conn, tc_tx_entry* tx, TX_READY_STATE state, const char* fn);

}  // namespace tc_muid_access
