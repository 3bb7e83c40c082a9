// Distribution disposal (module moxtsdsp): what becomes of the distribution
// the send engine holds once a send turn or a partner's control MU has
// settled it. Discard deletes it (transmission entry and secure-list entry
// with the use of its objects); retain keeps it on the transmission list for
// a later attempt, optionally holding the connection; terminate ends it for
// good, as a distribution report when its originator asked for one, purges
// its MU_ID and queues a purge MU for the partner.
//
// The caller has set tx_index, cur_sl_id and cur_sl_key of the distribution
// (terminate also mu_id, muid_index and sense_code) and holds its MU_ID
// locked. On return tx_index is -1 and cur_sl_id 0xFFFF.
#pragma once

#include <cstdint>

#include "tc/common/shared_state.h"
#include "tc/common/tc_event.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/ts_workspace.h"

constexpr uint32_t TS_MSG_TERMINATED = 40645;   // "" with the distribution's correlator
constexpr uint32_t TS_MSG_COMPLETED = 40646;    // "" with the distribution's correlator

// A condition report that carries the report code alone: LL, X'1532' and
// the X'7D' subfield.
constexpr uint16_t TS_SNACR_CODE_ONLY_LENGTH = 10;

// DS_SEND_DISCARD_DIST, entry TC_START: TC_DISCARDED, or
// TC_DISCARD_READ_FAILED when ending the server-object read failed.
[[nodiscard]] TC_EVENT ts_discard_dist(ts_tws* ws, TC_EVENT input);
// DS_SEND_RETAIN_DIST, entry TC_RETAIN_HOLD (hold type 2 first) or
// TC_RETAIN: TC_RETAINED, or TC_RETAIN_READ_FAILED.
[[nodiscard]] TC_EVENT ts_retain_dist(ts_tws* ws, TC_EVENT input);
// DS_SEND_TERMINATE_DIST, entry TC_TERMINATE: TC_SUB_DONE, or TC_SUB_FAILED
// when the control-MU queue had no room for the purge MU (the distribution
// is gone and the MU_ID purged all the same).
[[nodiscard]] TC_EVENT ts_term_dist(ts_tws* ws, TC_EVENT input);

// Releases the current transmission entry (it stays listed, not ready).
// TC_STEP_DONE.
TC_EVENT ts_dist_release(ts_tws* ws);
// Removes the current transmission entry and, with discard non-zero, the
// secure-list entry with the use of its objects, in one hold of the table
// semaphore. TC_STEP_DONE.
TC_EVENT ts_dist_remove(ts_tws* ws, uint16_t discard);

// Helpers shared with the control-MU handlers.

// Message 40496 for a step of `machine` (its name, not its trace name).
void ts_log_machine_error(ts_tws* ws, const char* machine, const fsm_step& step);
// An action that logs 40496 for its step under the machine's name and ends
// the machine with result R.
template <const char* Machine, TC_EVENT R>
void ts_act_log_result(ts_tws* ws, fsm_step& step) {
    ts_log_machine_error(ws, Machine, step);
    *step.result = R;
}
// Registers the loaded control block's correlation and logs `msg` with it.
void ts_log_correlated(ts_tws* ws, uint32_t msg);
// Purges the current MU_ID (registry request 414): TC_REGISTRY_DONE. The
// purge deletes the MU_ID's entry, so muid_index is looked up again (-1).
[[nodiscard]] TC_EVENT ts_purge_mu_id(ts_tws* ws);
// Sends the loaded distribution again from the start: purges its MU_ID as
// ts_purge_mu_id does and rewrites its control block without hold mark or
// MU_ID, so that the work selection takes it as new work. TC_REGISTRY_DONE.
[[nodiscard]] TC_EVENT ts_purge_for_resend(ts_tws* ws);
// Builds the CQMU of mu_id with the instance stored in its entry and
// queues it linked to that entry: TC_STEP_DONE, or TC_STEP_FAILED when the
// queue is full.
[[nodiscard]] TC_EVENT ts_queue_cqmu(ts_tws* ws);
// Builds the PRMU of mu_id and queues it linked to no MU_ID entry:
// TC_STEP_DONE, or TC_STEP_FAILED when the queue is full.
[[nodiscard]] TC_EVENT ts_queue_prmu(ts_tws* ws);
