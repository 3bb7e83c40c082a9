// The ZELTCMUI mirror of the MU_ID registry (module moxtucmn): the record of
// each entry and of each registry header. tu_muid_write and tu_muid_wr_reg
// are inner: run under the caller's table semaphore.
#pragma once

#include <cstdint>

#include "tc/common/tws.h"

// `sync` later: the step ends with another write to ZELTCMUI that syncs the
// folder, or a power cut may undo this one (see the callers).
void tu_muid_write(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id, int32_t index,
                       co_secq_sync sync = co_secq_sync::now);                                           // inner
void tu_muid_wr_reg(tws* ws, uint16_t conn, uint16_t dir, co_secq_sync sync = co_secq_sync::now);                                         // inner

// The ZELTCMUI records of an entry and of a registry header, built from the
// shared fields (zero-filled first).
[[nodiscard]] tc_muid_record tc_muid_record_of(const char (&conn_name)[16], uint16_t dir, const tc_muid_entry& e);
[[nodiscard]] tc_registry_record tc_registry_record_of(const char (&conn_name)[16], uint16_t dir, const tc_muid_registry& reg);
