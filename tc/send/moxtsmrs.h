// MU_ID resynchronisation (module moxtsmrs): brings the send side's MU_ID
// registry of a connection and the partner's receive-side registry back to a
// common start with RRMU/RAMU exchanges, purging what the partner completed.
#pragma once

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

// Runs between two send turns while the conversation is in the send
// direction: TC_RESYNCH_DONE, TC_END_NORMAL, TC_END_FAILED or TC_END_ABEND.
TC_EVENT ts_mu_id_resynch(ts_tws* ws);
