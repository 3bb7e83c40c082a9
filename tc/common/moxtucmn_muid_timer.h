// The timers of the MU_ID registry (module moxtucmn): of MU_ID entries, on
// their registry's timer list, and of transmission entries, on their
// connection's. Inner: run under the caller's table semaphore.
#pragma once

#include <cstdint>

#include "tc/common/tws.h"

void tu_muid_no_timer(tws* ws, uint16_t conn, uint16_t dir, int32_t index);                        // inner
void tu_muid_timer(tws* ws, uint16_t conn, uint16_t dir, int32_t index);                           // inner
void tu_tx_no_timer(tws* ws, uint16_t conn, int32_t tx_index);                                     // inner
void tu_tx_timer(tws* ws, uint16_t conn, int32_t tx_index);                                        // inner
