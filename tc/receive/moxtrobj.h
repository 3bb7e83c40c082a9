// Object writing and the hand-off to routing (module moxtrobj): a received
// distribution's agent object into a file of its own, its server object
// through the file server (both restartable), and the complete distribution
// or report handed to routing with a routing notice and its completion
// report queued.
#pragma once

#include <cstdint>

#include "tc/receive/tr_workspace.h"

// Object operations: TC_OBJECT_OK, TC_OBJECT_FAILED (a condition report is
// in the workspace) or, for the server object, TC_RCV_OBJECT_REFUSED.
TC_EVENT tr_agt_obj_start(tr_tws* ws);
// An agent continuation segment (middle or last piece) appended to the open
// agent file.
TC_EVENT tr_agt_obj_write(tr_tws* ws);
TC_EVENT tr_agt_obj_end(tr_tws* ws);
TC_EVENT tr_svr_obj_start(tr_tws* ws);
// The segment's data from offset on (2 for a continuation, 4 for a first
// segment).
TC_EVENT tr_svr_obj_write(tr_tws* ws, uint16_t offset);
TC_EVENT tr_svr_obj_end(tr_tws* ws);
// Entry TC_RCV_HAND_OVER: TC_RCV_CRMU_QUEUED or TC_RCV_CRMU_QUEUE_FULL.
TC_EVENT tr_enq_sched(tr_tws* ws, TC_EVENT input);
