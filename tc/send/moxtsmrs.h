// MU_ID resynchronisation (module moxtsmrs): brings the send side's MU_ID
// registry of a connection and the partner's receive-side registry back to a
// common start with RRMU/RAMU exchanges, purging what the partner completed.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

// Messages of the resynchronisation (the connection name first in each).
constexpr uint32_t TS_MSG_RESYNCH_WAITING = 40505;          // "%d|%s"
constexpr uint32_t TS_MSG_RESYNCH_PURGE_STARTS = 40506;     // "%s"
constexpr uint32_t TS_MSG_RESYNCH_PURGED = 40508;           // "%s|%ld|%hu"
constexpr uint32_t TS_MSG_RESYNCH_RAMU_MISMATCH = 40509;    // "%s"
constexpr uint32_t TS_MSG_RESYNCH_REMU = 40510;             // "%s|%04.4hx|%04.4hx|%ld"
constexpr uint32_t TS_MSG_RESYNCH_DONE = 40512;             // "%s"
constexpr uint32_t TS_MSG_RESYNCH_NOT_INITIALISED = 40523;  // "%s"
constexpr uint32_t TS_MSG_RESYNCH_PENDING = 40524;          // "%s"
constexpr uint32_t TS_MSG_RESYNCH_BUSY = 40525;             // "%s"
constexpr uint32_t TS_MSG_RESYNCH_CRMU_PURGED = 40623;      // "%s|%hu|%ld"
constexpr uint32_t TS_MSG_RESYNCH_CRMU_UNASSIGNED = 40624;  // "%s|%hu|%ld"

// Runs between two send turns while the conversation is in the send
// direction: TC_RESYNCH_DONE, TC_END_NORMAL (another task of the connection
// resynchronises), TC_END_FAILED (the conversation is lost) or TC_END_ABEND.
[[nodiscard]] TC_EVENT ts_mu_id_resynch(ts_tws* ws);
