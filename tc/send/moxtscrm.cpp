// CRMU handling: the handler's selection table (send side's state against
// the state the CRMU reports) and its four sub-machines.
#include "tc/send/moxtscrm.h"

#include "platform/zelco/faults.h"

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtuerr.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/moxtsdsp.h"
#include "tc/send/moxtuhld.h"

namespace {

constexpr char kModule[] = "moxtscrm";
constexpr char kHandler[] = "ts_crmu_handler";

const char* conn_name(ts_tws* ws) { return tc_conn_name(ts_common(ws), ts_common(ws)->conn); }

// A copy of the current MU_ID's entry.
tc_muid_entry muid_copy(ts_tws* ws) {
    tws* c = ts_common(ws);
    tc_muid_entry copy;
    tu_muid_inspect(c, c->conn, c->dir, c->table_sema, c->mu_id, c->muid_index, &copy);
    return copy;
}

// The distribution of the current MU_ID becomes the task's current one:
// its secure-list entry (which the MU_ID must have, and which must be the
// one loaded, if any) and its transmission entry. With `load` the control
// block is read.
tc_muid_entry take_distribution(ts_tws* ws, bool load, const char* function) {
    tws* c = ts_common(ws);
    const tc_muid_entry copy = muid_copy(ws);
    if (copy.sl_entry_id == TC_NO_ELEMENT) tu_fatal(ws, function, kModule, __LINE__);
    if (c->cur_sl_id != TC_NO_ELEMENT && c->cur_sl_id != copy.sl_entry_id) tu_fatal(ws, function, kModule, __LINE__);
    c->tx_index = copy.tx_index;
    c->cur_sl_id = copy.sl_entry_id;
    c->sl_entry_len = 0;
    if (load) tc_sl_load(c, copy.sl_entry_id, function, kModule);
    return copy;
}

void queue_unit(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    step.next_input = tu_cmuq_write(c, c->conn, c->dir, c->table_sema, 0, c->cmu_length, c->cmu_buffer, c->muid_index);
}

void result_done(ts_tws*, fsm_step& step) { *step.result = TC_SUB_DONE; }
void result_failed(ts_tws*, fsm_step& step) { *step.result = TC_SUB_FAILED; }

// ---------------------------------------------------------------- DS_SEND_PURGE_ON_CRMU

void purge_mu_id(ts_tws* ws, fsm_step& step) { step.next_input = ts_purge_mu_id(ws); }
void purge_tell_partner(ts_tws* ws, fsm_step& step) { step.next_input = ts_queue_prmu(ws); }
void purge_discard(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    tc_muid_set_disposition(ts_common(ws), MU_DISPOSITION::PURGED);
    c->cur_sl_id = tc_muid_at(c, c->muid_index, "ts_purge_on_crmu", kModule)->sl_entry_id;
    c->sl_entry_len = 0;
    step.next_input = ts_discard_dist(ws, TC_START);
}

constexpr fsm_row kPurgeRows[] = {
    {1, TC_PURGE, 2, 1},
    {1, TC_PURGE_COMPLETED, 3, 5},
    {2, TC_REGISTRY_DONE, 5, 3},
    {3, TC_DISCARDED, 4, 1},
    {3, TC_DISCARD_READ_FAILED, 4, 1},
    {4, TC_REGISTRY_DONE, 5, 3},
    {5, TC_STEP_DONE, 1, 2},
    {5, TC_STEP_FAILED, 1, 4},
};
void (*const kPurgeActions[])(ts_tws*, fsm_step&) = {purge_mu_id, result_done, purge_tell_partner, result_failed,
                                                      purge_discard};
const fsm_def<ts_tws> kPurge{"ts_purge_on_crmu", 5, kPurgeRows, kPurgeActions};

// ---------------------------------------------------------------- DS_SEND_RELEASE_ON_CRMU

void release_query(ts_tws* ws, fsm_step& step) { step.next_input = ts_queue_cqmu(ws); }

constexpr fsm_row kReleaseRows[] = {
    {1, TC_RELEASE, 1, 4},
    {1, TC_RELEASE_QUERY, 2, 1},
    {2, TC_STEP_DONE, 1, 4},
    {2, TC_STEP_FAILED, 1, 3},
};
void (*const kReleaseActions[])(ts_tws*, fsm_step&) = {release_query, nullptr, result_failed, result_done};
const fsm_def<ts_tws> kRelease{"ts_rel_on_crmu", 2, kReleaseRows, kReleaseActions};

// ---------------------------------------------------------------- DS_SEND_RETRY_ON_CRMU

constexpr char kRetry[] = "ts_retry_on_crmu";
constexpr char kRetryName[] = "DS_SEND_RETRY_ON_CRMU";

void retry_suspended(ts_tws* ws, fsm_step& step) {
    take_distribution(ws, true, kRetry);
    const tu_partner_report report = ts_partner_report(ws);
    step.next_input = tu_error_action(ts_common(ws), TU_CRMU_SP_RCVD, &report);
}
void retry_terminated(ts_tws* ws, fsm_step& step) {
    take_distribution(ws, true, kRetry);
    step.next_input = tu_error_action(ts_common(ws), TU_CRMU_TM_RCVD);
}
void retry_from_start(ts_tws*, fsm_step& step) { step.next_input = TC_OBJECT_OK; }
// Restart in the middle: the work selection sends it again as a
// continuation from the point the partner holds. The point is written
// before the state: SUSPENDED is never in doubt, so a task that died between
// the two with the state first would leave the next start resuming from an
// older point (or, on a first instance, none). With the point first it
// leaves the state that waits for the partner, who is asked again.
void retry_restart(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    ds_control_block* cb = tc_sl_cb(c);
    cb->restart_structure = ws->ts.crmu_last_structure;
    cb->restart_bytes = ws->ts.crmu_last_byte;
    tu_sl_update(c, c->seq_queue, c->sl_entry_buf, c->sl_entry_len, c->cur_sl_id);
    zelco::die_after("ts_retry_on_crmu.restart_point");
    step.next_input = ts_mu_id_reg(c, TC_REG_SUSPENDED);
}
// Resend from the start: the distribution is new work again.
void retry_purge(ts_tws* ws, fsm_step& step) { step.next_input = ts_purge_for_resend(ws); }
void retry_tell_partner(ts_tws* ws, fsm_step& step) { step.next_input = ts_queue_prmu(ws); }
void retry_done(ts_tws* ws, fsm_step& step) {
    ts_log_machine_error(ws, kRetryName, step);
    *step.result = TC_SUB_DONE;
}
void retry_failed(ts_tws* ws, fsm_step& step) {
    ts_log_machine_error(ws, kRetryName, step);
    *step.result = TC_SUB_FAILED;
}
void retry_exhausted(ts_tws*, fsm_step& step) { *step.result = TC_RETRY_EXHAUSTED; }

constexpr fsm_row kRetryRows[] = {
    {1, TC_RETRY_SUSPENDED, 2, 1},
    {1, TC_RETRY_TERMINATED, 2, 10},
    {2, TC_RETRY_NO_RESTART, 4, 2},
    {2, TC_RETRY_RESTART, 3, 3},
    {2, TC_RETRY_EXHAUSTED, 1, 9},
    {3, TC_REGISTRY_DONE, 1, 7},
    {4, TC_OBJECT_OK, 5, 5},
    {5, TC_REGISTRY_DONE, 6, 6},
    {6, TC_STEP_DONE, 1, 7},
    {6, TC_STEP_FAILED, 1, 8},
};
void (*const kRetryActions[])(ts_tws*, fsm_step&) = {
    retry_suspended, retry_from_start, retry_restart, nullptr,         retry_purge,
    retry_tell_partner, retry_done,     retry_failed,  retry_exhausted, retry_terminated,
};
const fsm_def<ts_tws> kRetryMachine{kRetry, 6, kRetryRows, kRetryActions};

// ---------------------------------------------------------------- DS_SEND_ISSUE_SEMU_ON_CRMU

// The report code stored with the MU_ID is sent again; the first time the
// partner's "not received" is recorded as the code.
void semu_queue(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    tc_muid_entry copy = muid_copy(ws);
    if (copy.sense_code == 0) {
        copy.sense_code = TS_SENSE_NOT_RECEIVED;
        tu_muid_update(c, c->conn, c->dir, c->table_sema, c->mu_id, c->muid_index, MUID_UPD_SENSE, &copy);
    }
    c->sense_code = copy.sense_code;
    c->snacr_len = 0;
    ts_build_semu(ws, c->mu_id, copy.instance, c->sense_code);
    queue_unit(ws, step);
}
void semu_queued(ts_tws* ws, fsm_step& step) {
    ts_log_machine_error(ws, "DS_SEND_ISSUE_SEMU_ON_CRMU", step);
    step.next_input = TC_STEP_DONE;
}

constexpr fsm_row kSemuRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_STEP_DONE, 3, 2},
    {2, TC_STEP_FAILED, 1, 3},
    {3, TC_STEP_DONE, 1, 4},
};
void (*const kSemuActions[])(ts_tws*, fsm_step&) = {semu_queue, semu_queued, result_failed, result_done};
const fsm_def<ts_tws> kSemu{"ts_semu_on_crmu", 3, kSemuRows, kSemuActions};

// ---------------------------------------------------------------- DS_SEND_CRMU_HANDLER

// Action 22: a registry that waits for a reset takes no completion report.
void crmu_registry(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    uint16_t flags = 0;
    tu_muid_reg_flag(c, c->conn, c->dir, c->table_sema, 0, 0, &flags);
    if ((flags & (REG_NOT_INITIALISED | REG_RESYNCH_NEEDED)) == 0) {
        step.next_input = TC_REGISTRY_FREE;
        return;
    }
    co_log2(ws, TS_MSG_CRMU_REGISTRY_BUSY, 0, 0, nullptr, "%s|%ld", conn_name(ws), c->mu_id);
    step.next_input = TC_REGISTRY_BUSY;
}

// Action 1: has the MU_ID a transmission entry? The parser found its entry
// before the MU_ID was locked; it is looked up again under the lock, so that
// an entry another task purged in between is never used.
void crmu_mu_id(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    if (c->mu_id == 0) {
        co_log2(ws, TS_MSG_CRMU_NO_MU_ID, 0, 0, nullptr, "%s", conn_name(ws));
        step.next_input = TC_NO_MU_ID;
        return;
    }
    tu_muid_find(c, c->conn, c->dir, c->table_sema, c->mu_id, &c->muid_index);
    c->tx_index = c->muid_index < 0 ? TC_NO_ENTRY : tc_muid_at(c, c->muid_index, kHandler, kModule)->tx_index;
    step.next_input = c->tx_index < 0 ? TC_NOTHING : TC_STEP_DONE;
}
void crmu_instance(ts_tws* ws, fsm_step& step) { step.next_input = ts_mu_id_reg(ts_common(ws), TC_REG_INSTANCE); }
void crmu_done(ts_tws*, fsm_step& step) { *step.result = TC_CRMU_DONE; }

// Action 4: the state the CRMU reports as the column input.
void crmu_column(ts_tws* ws, fsm_step& step) {
    switch (static_cast<MUID_STATE>(ws->ts.crmu_state)) {
        case MUID_STATE::NOT_ASSIGNED: step.next_input = TC_CRMU_NOT_RECEIVED; break;
        case MUID_STATE::IN_TRANSIT: step.next_input = TC_CRMU_IN_TRANSIT; break;
        case MUID_STATE::SUSPENDED: step.next_input = TC_CRMU_SUSPENDED; break;
        case MUID_STATE::PURGED: step.next_input = TC_CRMU_PURGED; break;
        case MUID_STATE::COMPLETED: step.next_input = TC_CRMU_COMPLETED; break;
        case MUID_STATE::TERMINATED: step.next_input = TC_CRMU_TERMINATED; break;
        default: tu_fatal(ws, kHandler, kModule, __LINE__);
    }
}
void crmu_send_state(ts_tws* ws, fsm_step& step) { step.next_input = ts_mu_id_reg(ts_common(ws), TC_REG_INSPECT); }
void crmu_release(ts_tws* ws, fsm_step& step) { step.next_input = ts_rel_on_crmu(ws, TC_RELEASE); }
void log_in_transit(ts_tws* ws) {
    co_log2(ws, TS_MSG_CRMU_IN_TRANSIT, 0, 0, nullptr, "%s|%hu", conn_name(ws), ts_common(ws)->dir);
}
void crmu_in_transit(ts_tws* ws, fsm_step& step) {
    log_in_transit(ws);
    step.next_input = ts_rel_on_crmu(ws, TC_RELEASE);
}
void crmu_retry_suspended(ts_tws* ws, fsm_step& step) { step.next_input = ts_retry_on_crmu(ws, TC_RETRY_SUSPENDED); }
void crmu_retry_terminated(ts_tws* ws, fsm_step& step) {
    step.next_input = ts_retry_on_crmu(ws, TC_RETRY_TERMINATED);
}
// Action 11: the partner has the distribution complete.
void crmu_completed(ts_tws* ws, fsm_step& step) {
    take_distribution(ws, true, kHandler);
    if (tc_sl_cb(ts_common(ws))->correlator[16] != 0) ts_log_correlated(ws, TS_MSG_COMPLETED);
    step.next_input = ts_purge_on_crmu(ws, TC_PURGE_COMPLETED);
}
void crmu_semu(ts_tws* ws, fsm_step& step) { step.next_input = ts_semu_on_crmu(ws, TC_START); }
void crmu_query_again(ts_tws* ws, fsm_step& step) {
    log_in_transit(ws);
    step.next_input = ts_rel_on_crmu(ws, TC_RELEASE_QUERY);
}
// Action 15: terminate with the report code kept with the MU_ID.
void crmu_terminate(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    const tc_muid_entry copy = take_distribution(ws, false, kHandler);
    c->sense_code = copy.sense_code != 0 ? copy.sense_code : TS_SENSE_TERMINATED;
    c->snacr_len = 0;
    step.next_input = ts_term_dist(ws, TC_TERMINATE);
}
void crmu_purge(ts_tws* ws, fsm_step& step) { step.next_input = ts_purge_on_crmu(ws, TC_PURGE); }
void crmu_failed(ts_tws*, fsm_step& step) { *step.result = TC_SUB_FAILED; }
// Action 18: a report about a MU_ID this side never assigned.
void crmu_unassigned(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    c->sense_code = TS_SENSE_MU_ID_UNASSIGNED;
    c->snacr_len = 0;
    co_log2(ws, TS_MSG_CRMU_UNASSIGNED, 0, 0, nullptr, "%s|%hu|%ld", conn_name(ws), ws->ts.crmu_state, c->mu_id);
    tu_hold_tx(c, c->conn, static_cast<uint16_t>(TC_HOLD_TYPE::PROTOCOL_TROUBLE));
    step.next_input = TC_STEP_DONE;
}
// Action 20: the partner's state contradicts this side's.
void crmu_contradicts(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    co_log2(ws, TS_MSG_CRMU_CONTRADICTS, 0, 0, nullptr, "%s|%hu|%ld", conn_name(ws), ws->ts.crmu_state, c->mu_id);
    tu_hold_tx(c, c->conn, static_cast<uint16_t>(TC_HOLD_TYPE::PROTOCOL_TROUBLE));
    *step.result = TC_SUB_FAILED;
}
// Action 21: not received although sent; only the first instance is sent
// again from here.
void crmu_resend(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    const tc_muid_entry copy = muid_copy(ws);
    if (copy.instance == 1) {
        co_log2(ws, TS_MSG_CRMU_RESEND, 0, 0, nullptr, "%s|%ld", conn_name(ws), c->mu_id);
        tu_tx_resend(c, c->conn, c->table_sema, copy.tx_index);
    } else {
        co_log2(ws, TS_MSG_CRMU_NOT_FIRST, 0, 0, nullptr, "%s|%ld|%hd|%hd", conn_name(ws), c->mu_id, copy.instance,
                c->mu_instance);
    }
    step.next_input = ts_rel_on_crmu(ws, TC_RELEASE);
}

// States: 1 start; 14 registry tested; 2 MU_ID tested; 3 instance compared;
// 4 asked for the send side's state; 5 to 9 that state, TRANSFER PENDING,
// CQMU PENDING, TERMINATION PENDING, RETRY PENDING, SUSPENDED; 10 no
// transmission entry; 11 waiting for a sub-machine; 12 no transmission
// entry and NOT ASSIGNED; 13 waiting for the hold.
// Columns (the CRMU's state): 171 not received, 172 in transit,
// 173 suspended, 174 terminated, 175 completed, 176 purged.
constexpr fsm_row kHandlerRows[] = {
    {1, TC_START, 14, 22},
    {14, TC_REGISTRY_FREE, 2, 1},
    {14, TC_REGISTRY_BUSY, 1, 3},
    {2, TC_STEP_DONE, 3, 2},
    {2, TC_NOTHING, 10, 6},
    {2, TC_NO_MU_ID, 1, 3},
    {3, TC_REG_INSTANCE_CURRENT, 4, 6},
    {3, TC_REG_INSTANCE_OLD, 11, 7},
    {4, TC_REG_TRANSFER_PENDING, 5, 4},
    {4, TC_REG_CQMU_PENDING, 6, 4},
    {4, TC_REG_TERMINATION_PENDING, 7, 4},
    {4, TC_REG_RETRY_PENDING, 8, 4},
    {4, TC_REG_SUSPENDED, 9, 4},
    // TRANSFER PENDING
    {5, TC_CRMU_NOT_RECEIVED, 11, 21},
    {5, TC_CRMU_IN_TRANSIT, 11, 8},
    {5, TC_CRMU_SUSPENDED, 11, 9},
    {5, TC_CRMU_TERMINATED, 11, 10},
    {5, TC_CRMU_COMPLETED, 11, 11},
    {5, TC_CRMU_PURGED, 1, 20},
    // CQMU PENDING
    {6, TC_CRMU_NOT_RECEIVED, 11, 13},
    {6, TC_CRMU_IN_TRANSIT, 11, 8},
    {6, TC_CRMU_SUSPENDED, 11, 9},
    {6, TC_CRMU_TERMINATED, 11, 10},
    {6, TC_CRMU_COMPLETED, 11, 11},
    {6, TC_CRMU_PURGED, 1, 20},
    // TERMINATION PENDING
    {7, TC_CRMU_NOT_RECEIVED, 11, 13},
    {7, TC_CRMU_IN_TRANSIT, 11, 14},
    {7, TC_CRMU_SUSPENDED, 11, 15},
    {7, TC_CRMU_TERMINATED, 11, 15},
    {7, TC_CRMU_COMPLETED, 11, 11},
    {7, TC_CRMU_PURGED, 1, 20},
    // RETRY PENDING
    {8, TC_CRMU_NOT_RECEIVED, 11, 13},
    {8, TC_CRMU_IN_TRANSIT, 11, 14},
    {8, TC_CRMU_SUSPENDED, 11, 9},
    {8, TC_CRMU_TERMINATED, 11, 10},
    {8, TC_CRMU_COMPLETED, 11, 11},
    {8, TC_CRMU_PURGED, 1, 20},
    // SUSPENDED
    {9, TC_CRMU_NOT_RECEIVED, 1, 20},
    {9, TC_CRMU_IN_TRANSIT, 1, 20},
    {9, TC_CRMU_PURGED, 1, 20},
    {9, TC_CRMU_SUSPENDED, 11, 9},
    {9, TC_CRMU_TERMINATED, 11, 10},
    {9, TC_CRMU_COMPLETED, 11, 11},
    // no transmission entry
    {10, TC_REG_NOT_ASSIGNED, 12, 4},
    {10, TC_REG_PURGED, 11, 16},
    {12, TC_CRMU_NOT_RECEIVED, 1, 3},
    {12, TC_CRMU_IN_TRANSIT, 13, 18},
    {12, TC_CRMU_SUSPENDED, 13, 18},
    {12, TC_CRMU_COMPLETED, 13, 18},
    {12, TC_CRMU_PURGED, 13, 18},
    {12, TC_CRMU_TERMINATED, 11, 16},
    // sub-machines and the hold
    {11, TC_SUB_FAILED, 1, 17},
    {11, TC_SUB_DONE, 1, 3},
    {11, TC_RETRY_EXHAUSTED, 11, 15},
    {13, TC_STEP_DONE, 1, 5},
};
void (*const kHandlerActions[])(ts_tws*, fsm_step&) = {
    crmu_mu_id,       crmu_instance,   crmu_done,       crmu_column,          crmu_done,
    crmu_send_state,  crmu_release,    crmu_in_transit, crmu_retry_suspended, crmu_retry_terminated,
    crmu_completed,   nullptr,         crmu_semu,       crmu_query_again,     crmu_terminate,
    crmu_purge,       crmu_failed,     crmu_unassigned, nullptr,              crmu_contradicts,
    crmu_resend,      crmu_registry,
};
const fsm_def<ts_tws> kHandlerMachine{kHandler, 14, kHandlerRows, kHandlerActions};

}  // namespace

TC_EVENT ts_crmu_handler(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kHandlerMachine, input); }
TC_EVENT ts_purge_on_crmu(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kPurge, input); }
TC_EVENT ts_rel_on_crmu(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kRelease, input); }
TC_EVENT ts_retry_on_crmu(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kRetryMachine, input); }
TC_EVENT ts_semu_on_crmu(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kSemu, input); }
