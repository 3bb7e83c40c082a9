// Object writing and the hand-off to routing (module moxtrobj): a received
// distribution's agent object into a file of its own, its server object
// through the file server (both restartable), and the complete distribution
// or report handed to routing with a routing notice and its completion
// report queued.
#pragma once

#include <cstdint>

#include "tc/cpic/tr_workspace.h"

// Report codes of the object writers' condition reports.
constexpr uint32_t TR_RC_OBJECT_STORE = 0x08790002;      // a file or file-server call failed
constexpr uint32_t TR_RC_OBJECT_RESOURCES = 0x08120011;  // the file server ran out of resources
constexpr uint32_t TR_RC_OBJECT_NO_WRITE = 0x08A60001;   // the file server cannot write the object
constexpr uint32_t TR_RC_OBJECT_REFUSED = 0x085A0000;    // the file server refused the data
constexpr uint32_t TR_RC_NO_SERVER = 0x085B0001;         // a server object without a server named
constexpr uint32_t TR_RC_RESTART_REFUSED = 0x10190001;   // the restart position cannot be honoured

// Messages of the object writers and the hand-over.
constexpr uint32_t TR_MSG_AGENT_WRITE = 40539;     // "%hx|%s"
constexpr uint32_t TR_MSG_AGENT_RESTART = 40542;   // "%ld"
constexpr uint32_t TR_MSG_SERVER_INIT = 40543;     // "%hx|%s"
constexpr uint32_t TR_MSG_SERVER_WRITE = 40544;    // "%hx|%s"
constexpr uint32_t TR_MSG_SERVER_TERM = 40545;     // "%hx|%s"
constexpr uint32_t TR_MSG_SERVER_SPACE = 40548;    // "%hx|%s"
constexpr uint32_t TR_MSG_SERVER_REFUSED = 40549;  // "%hx|%s"
constexpr uint32_t TR_MSG_SERVER_RESTART = 40550;  // "%ld"
constexpr uint32_t TR_MSG_SERVER_NO_WRITE = 40551; // "%s"
constexpr uint32_t TR_MSG_NO_SERVER = 40608;       // "%s|%ld"

// Object operations: TC_OBJECT_OK, TC_OBJECT_FAILED (a condition report is
// in the workspace) or, for the server object, TC_RCV_OBJECT_REFUSED.
[[nodiscard]] TC_EVENT tr_agt_obj_start(tr_tws* ws);
// An agent continuation segment (middle or last piece) appended to the open
// agent file.
[[nodiscard]] TC_EVENT tr_agt_obj_write(tr_tws* ws);
[[nodiscard]] TC_EVENT tr_agt_obj_end(tr_tws* ws);
[[nodiscard]] TC_EVENT tr_svr_obj_start(tr_tws* ws);
// The segment's data from offset on (2 for a continuation, 4 for a first
// segment).
[[nodiscard]] TC_EVENT tr_svr_obj_write(tr_tws* ws, uint16_t offset);
[[nodiscard]] TC_EVENT tr_svr_obj_end(tr_tws* ws);
// Entry TC_RCV_HAND_OVER: TC_RCV_CRMU_QUEUED or TC_RCV_CRMU_QUEUE_FULL.
[[nodiscard]] TC_EVENT tr_enq_sched(tr_tws* ws, TC_EVENT input);
