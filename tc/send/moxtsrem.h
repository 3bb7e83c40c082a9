// REMU handling (module moxtsrem): the partner's error report, with the SNA
// condition report behind it, set against the send side's state of the
// MU_ID: flag the registry for a resynchronisation, ignore the report, hold
// the connection, retry the distribution from the start, ask the partner for
// its completion state, or terminate it with a report.
#pragma once

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

// DS_SEND_REMU_HANDLER, entry TC_START: TC_REMU_DONE or TC_SUB_FAILED. The
// receiving machine calls it once per REMU whose condition report is parsed,
// holding the REMU's MU_ID locked (when it has one).
TC_EVENT ts_remu_handler(ts_tws* ws, TC_EVENT input);
