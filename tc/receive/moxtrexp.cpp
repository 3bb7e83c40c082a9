// The receive exceptions as tables in the common machine frame: each one
// decides whether the partner is told at once, whether the distribution is
// kept for a restart or discarded, how its MU_ID is registered, and which
// control MU is queued for the next send turn.
#include "tc/receive/moxtrexp.h"

#include <cstring>
#include <vector>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtuerr.h"
#include "tc/common/tc_fsm.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrbld.h"
#include "tc/receive/moxtrobj.h"
#include "tc/receive/tr_handlers.h"
#include "zelfs.h"

namespace {

constexpr char kModule[] = "moxtrexp";
constexpr uint32_t TR_MSG_SERVER_END = 40545;   // ending the server write failed: "%hx|%s"

using action_fn = void (*const)(tr_tws*, fsm_step&);
template <TC_EVENT R>
constexpr auto act_result = fsm_act_result<tr_tws, R>;
template <TC_EVENT R>
constexpr auto act_log_result = fsm_act_log_result<tr_tws, R>;

// The sender retry action of the machine running now. Machines nest
// (tr_err_sptm_remu runs tr_remu_sp_tm), so each run keeps its own value and
// gives the outer one back when it ends.
uint16_t* g_retry_action = nullptr;
class retry_action_scope {
public:
    retry_action_scope() : outer_(g_retry_action) { g_retry_action = &value_; }
    ~retry_action_scope() { g_retry_action = outer_; }
    retry_action_scope(const retry_action_scope&) = delete;
    retry_action_scope& operator=(const retry_action_scope&) = delete;

private:
    uint16_t value_ = 0;
    uint16_t* outer_;
};
uint16_t& retry_action(tr_tws* ws, const fsm_step& step) {
    if (!g_retry_action) tu_fatal(ws, step.machine, kModule, __LINE__);
    return *g_retry_action;
}

tc_muid_entry inspect_entry(tr_tws* ws) {
    tws* t = tr_common(ws);
    tc_muid_entry entry;
    std::memset(&entry, 0, sizeof entry);
    tu_muid_inspect(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, &entry);
    return entry;
}

// The instance a report names: the registered one once the registry knows
// it, else the one the unit carried.
int16_t report_instance(tr_tws* ws, const tc_muid_entry& entry) {
    return entry.instance > 0 ? entry.instance : ws->tc.mu_instance;
}

TC_EVENT queue_cmu(tr_tws* ws, int32_t muid_index) {
    tws* t = tr_common(ws);
    return tu_cmuq_write(t, t->conn, t->dir, t->table_sema, 0, t->cmu_length, t->cmu_buffer, muid_index);
}

// ---------------------------------------------------------------- shared steps

void act_send_error(tr_tws* ws, fsm_step& step) { step.next_input = tu_send_error(ws); }

// The agent half of ending the objects: 9, or 10 when the close failed.
TC_EVENT end_agent_file(tr_tws* ws) {
    if (ws->tr.agent_file_open == 0) return TC_OBJECT_OK;
    const uint16_t rc = co_close_sync(ws, ws->tr.agent_file);
    ws->tr.agent_file_open = 0;
    if (rc == 0) return TC_OBJECT_OK;
    co_log2(ws, TC_MSG_AGENT_CLOSE, 0, 0, nullptr, "%hx|%s", rc, ws->tr.agent_path);
    return TC_OBJECT_FAILED;
}

// The server half: the open write is ended without commit, so that the bytes
// written so far stay as a partial object a DCMU can continue. The write is
// closed whatever the file server answers. A full disk keeps the object
// partial at its last checkpoint, which a DCMU continues: 9. Any other
// refusal makes the object one that cannot be continued: 10, and the caller
// discards the distribution instead of ending the task with its MU_ID still
// IN TRANSIT.
TC_EVENT end_server_write(tr_tws* ws) {
    if (ws->tr.server_write_open == 0) return TC_OBJECT_OK;
    tws* t = tr_common(ws);
    const ds_control_block* cb = tc_sl_cb(t);
    const int16_t rc = gs_term_write(ws, t->gs_handle, 0, &cb->server_ufid, &cb->data_ufid);
    ws->tr.server_write_open = 0;
    if (rc == 0) return TC_OBJECT_OK;
    co_log2(ws, TR_MSG_SERVER_END, 0, 0, nullptr, "%hx|%s", static_cast<uint16_t>(rc), ws->tr.server_path);
    return rc == FS_GS_NO_SPACE ? TC_OBJECT_OK : TC_OBJECT_FAILED;
}

// Step E.
TC_EVENT end_objects(tr_tws* ws) {
    const TC_EVENT agent = end_agent_file(ws);
    const TC_EVENT server = end_server_write(ws);
    return agent == TC_OBJECT_OK ? server : agent;
}

// Step D: marked for discard after an error, then discarded.
void act_mark_discard(tr_tws* ws, fsm_step& step) { step.next_input = tr_mark_discard(ws, MU_DISPOSITION::DISCARDED); }

// Step S: a distribution that cannot be suspended is discarded, and the
// partner may then only send it again from the start.
void act_suspend(tr_tws* ws, fsm_step& step) {
    step.next_input = tr_susp_dist(ws, TC_START);
    if (step.next_input != TC_RCV_SUSPENDED) retry_action(ws, step) = 2;
}

// Steps RS and RT.
void act_reg_suspended(tr_tws* ws, fsm_step& step) { step.next_input = tr_muid_reg(tr_common(ws), TC_REG_SUSPENDED); }
void act_reg_terminated(tr_tws* ws, fsm_step& step) {
    step.next_input = tr_muid_reg(tr_common(ws), TC_REG_TERMINATED);
}

// Step A: the error action, and the sender retry action it gives.
void act_error_action(tr_tws* ws, fsm_step& step) {
    const TC_EVENT action = tu_error_action(tr_common(ws), TU_REMU_SENDING);
    switch (action) {
    case TC_NOT_RETRIABLE: retry_action(ws, step) = 1; break;
    case TC_RETRY_NO_RESTART: retry_action(ws, step) = 2; break;
    case TC_RETRY_RESTART: retry_action(ws, step) = 3; break;
    default: tu_fatal(ws, step.machine, kModule, __LINE__);
    }
    step.next_input = action;
}

// The REMU of the workspace's condition report; MU_ID 0 names none and
// leaves the registry unread.
TC_EVENT queue_remu(tr_tws* ws, const fsm_step& step) {
    tws* t = tr_common(ws);
    int16_t instance = 0;
    int32_t index = TC_NO_ENTRY;
    if (t->mu_id != 0) {
        instance = report_instance(ws, inspect_entry(ws));
        index = t->muid_index;
    }
    char names[16];
    std::memcpy(names, t->ctl->local_rgn, 8);
    std::memcpy(names + 8, t->ctl->local_ren, 8);
    tr_build_remu(ws, &t->cmu_length, t->cmu_buffer, t->mu_id, instance,
                  static_cast<uint8_t>(retry_action(ws, step)), names, t->snacr_buf, t->snacr_len, t->sense_code);
    return queue_cmu(ws, index);
}

// Step R.
void act_remu(tr_tws* ws, fsm_step& step) { step.next_input = queue_remu(ws, step); }

// ---------------------------------------------------------------- DS_RCV_DISCARD_DIST



void act_discard_end(tr_tws* ws, fsm_step& step) {
    if (ws->tr.agent_file_open != 0 && ws->tr.server_write_open != 0) tu_fatal(ws, step.machine, kModule, __LINE__);
    step.next_input = end_objects(ws);
}

// A task that ended after deleting the element but before the MU_ID was
// registered leaves the entry naming an element that is gone: the discard
// is then already done, and reading the element would stop the node.
void act_discard_entry(tr_tws* ws, fsm_step& step) {
    const tc_muid_entry entry = inspect_entry(ws);
    if (entry.sl_entry_id != TC_NO_ELEMENT) {
        if (ws->tc.cur_sl_id != TC_NO_ELEMENT || tr_load_named_entry(ws, entry))
            tu_sl_discard(tr_common(ws), entry.sl_entry_id, 1);
        else
            tc_trace(ws, TC_TRC_STATE, step.machine, "secure list entry %hu already gone", entry.sl_entry_id);
    }
    step.next_input = TC_DISCARDED;
}

void act_discarded(tr_tws* ws, fsm_step& step) {
    tc_trace(ws, TC_TRC_STATE, step.machine, "distribution discarded : conn %hu MU_ID %ld", ws->tc.conn,
             ws->tc.mu_id);
    *step.result = TC_DISCARDED;
}

constexpr fsm_row kDiscardRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_OBJECT_OK, 7, 6},
    {2, TC_OBJECT_FAILED, 8, 6},
    {7, TC_DISCARDED, 1, 4},
    {8, TC_DISCARDED, 1, 5},
};
action_fn kDiscardActions[] = {
    act_discard_end,                                // 1
    nullptr,                                        // 2 (none)
    nullptr,                                        // 3 (none)
    act_discarded,                                  // 4
    act_log_result<TC_RCV_DISCARD_CLOSE_FAILED>,    // 5
    act_discard_entry,                              // 6
};
const fsm_def<tr_tws> kDiscardDist{"DS_RCV_DISCARD_DIST", 8, kDiscardRows, kDiscardActions};

// ---------------------------------------------------------------- DS_RCV_SUSP_DIST

void act_susp_agent(tr_tws* ws, fsm_step& step) { step.next_input = end_agent_file(ws); }
void act_susp_server(tr_tws* ws, fsm_step& step) { step.next_input = end_server_write(ws); }
void act_suspended(tr_tws* ws, fsm_step& step) {
    tc_trace(ws, TC_TRC_STATE, step.machine, "distribution suspended : conn %hu MU_ID %ld", ws->tc.conn,
             ws->tc.mu_id);
    *step.result = TC_RCV_SUSPENDED;
}

constexpr fsm_row kSuspRows[] = {
    {1, TC_START, 5, 5},
    {5, TC_OBJECT_OK, 3, 2},
    {5, TC_OBJECT_FAILED, 1, 4},
    {3, TC_OBJECT_OK, 1, 3},
    {3, TC_OBJECT_FAILED, 1, 4},
};
action_fn kSuspActions[] = {
    nullptr,                                // 1 (none)
    act_susp_server,                        // 2
    act_suspended,                          // 3
    act_result<TC_RCV_SUSPEND_FAILED>,      // 4
    act_susp_agent,                         // 5
};
const fsm_def<tr_tws> kSuspDist{"DS_RCV_SUSP_DIST", 5, kSuspRows, kSuspActions};

// ---------------------------------------------------------------- DS_RCV_SEND_ERR

constexpr fsm_row kSendErrRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_CONV_OK, 1, 2},
    {2, TC_SEND_ERROR_FAILED, 1, 3},
    {2, TC_PARTNER_DEALLOC, 1, 3},
};
action_fn kSendErrActions[] = {
    act_send_error,                         // 1
    act_result<TC_RCV_ERROR_SENT>,          // 2
    act_result<TC_CONV_FAILED>,             // 3
};
const fsm_def<tr_tws> kSendErr{"DS_RCV_SEND_ERR", 2, kSendErrRows, kSendErrActions};

// ---------------------------------------------------------------- DS_RCV_SEND_ERR_CRMU

// The CRMU of the MU_ID's state, queued even when the error could not be
// signalled. A SUSPENDED MU_ID never comes here: it would need its restart
// point, which only the completion query gives.
void act_crmu(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    const tc_muid_entry entry = inspect_entry(ws);
    if (entry.state == static_cast<uint16_t>(MUID_STATE::SUSPENDED)) tu_fatal(ws, step.machine, kModule, __LINE__);
    tr_build_crmu(ws, &t->cmu_length, t->cmu_buffer, t->mu_id, report_instance(ws, entry), ws->tr.terminate_sent,
                  entry.state, 0, 0);
    step.next_input = queue_cmu(ws, t->muid_index);
}

constexpr fsm_row kSendErrCrmuRows[] = {
    {1, TC_RCV_MU_ID_FINISHED, 2, 1},
    {2, TC_CONV_OK, 3, 2},
    {2, TC_SEND_ERROR_FAILED, 4, 2},
    {2, TC_PARTNER_DEALLOC, 4, 2},
    {3, TC_STEP_DONE, 1, 3},
    {3, TC_STEP_FAILED, 1, 4},
    {4, TC_STEP_DONE, 1, 5},
    {4, TC_STEP_FAILED, 1, 5},
};
action_fn kSendErrCrmuActions[] = {
    act_send_error,                         // 1
    act_crmu,                               // 2
    act_result<TC_RCV_MU_ID_FINISHED>,      // 3
    act_result<TC_RCV_ABEND>,               // 4
    act_result<TC_CONV_FAILED>,             // 5
};
const fsm_def<tr_tws> kSendErrCrmu{"DS_RCV_SEND_ERR_CRMU", 4, kSendErrCrmuRows, kSendErrCrmuActions};

// ---------------------------------------------------------------- DS_RCV_SEND_ERR_REMU

// Step A, then the REMU; the registry and the distribution stay as they are.
void act_action_remu(tr_tws* ws, fsm_step& step) {
    act_error_action(ws, step);
    step.next_input = queue_remu(ws, step);
}

constexpr fsm_row kSendErrRemuRows[] = {
    {1, TC_RCV_ERR_NO_MU_ID, 2, 1},
    {1, TC_RCV_MU_ID_STATE_ERROR, 4, 1},
    {1, TC_RCV_MU_ID_TERMINATED, 6, 1},
    {1, TC_RCV_MU_ID_ZERO, 9, 1},
    {1, TC_RCV_SEND_REMU, 11, 1},
    {2, TC_CONV_OK, 3, 2},
    {4, TC_CONV_OK, 5, 2},
    {6, TC_CONV_OK, 7, 2},
    {9, TC_CONV_OK, 10, 2},
    {11, TC_CONV_OK, 12, 2},
    {2, TC_SEND_ERROR_FAILED, 8, 2},
    {2, TC_PARTNER_DEALLOC, 8, 2},
    {4, TC_SEND_ERROR_FAILED, 8, 2},
    {4, TC_PARTNER_DEALLOC, 8, 2},
    {6, TC_SEND_ERROR_FAILED, 8, 2},
    {6, TC_PARTNER_DEALLOC, 8, 2},
    {9, TC_SEND_ERROR_FAILED, 8, 2},
    {9, TC_PARTNER_DEALLOC, 8, 2},
    {11, TC_SEND_ERROR_FAILED, 8, 2},
    {11, TC_PARTNER_DEALLOC, 8, 2},
    {3, TC_STEP_DONE, 1, 3},
    {5, TC_STEP_DONE, 1, 6},
    {7, TC_STEP_DONE, 1, 7},
    {10, TC_STEP_DONE, 1, 8},
    {12, TC_STEP_DONE, 1, 9},
    {3, TC_STEP_FAILED, 1, 4},
    {5, TC_STEP_FAILED, 1, 4},
    {7, TC_STEP_FAILED, 1, 4},
    {10, TC_STEP_FAILED, 1, 4},
    {12, TC_STEP_FAILED, 1, 4},
    {8, TC_STEP_DONE, 1, 5},
    {8, TC_STEP_FAILED, 1, 5},
};
action_fn kSendErrRemuActions[] = {
    act_send_error,                         // 1
    act_action_remu,                        // 2
    act_result<TC_RCV_ERR_NO_MU_ID>,        // 3
    act_result<TC_RCV_ABEND>,               // 4
    act_result<TC_CONV_FAILED>,             // 5
    act_result<TC_RCV_MU_ID_STATE_ERROR>,   // 6
    act_result<TC_RCV_MU_ID_TERMINATED>,    // 7
    act_result<TC_RCV_MU_ID_ZERO>,          // 8
    act_result<TC_RCV_SEND_REMU>,           // 9
};
const fsm_def<tr_tws> kSendErrRemu{"DS_RCV_SEND_ERR_REMU", 12, kSendErrRemuRows, kSendErrRemuActions};

// ---------------------------------------------------------------- DS_RCV_SEND_ERR_SUSP_TERM_REMU

// The error could not be signalled: the rest is done without it.
void act_remu_sp_tm(tr_tws* ws, fsm_step& step) { step.next_input = tr_remu_sp_tm(ws, TC_START); }

constexpr fsm_row kErrSptmRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_CONV_OK, 3, 2},
    {2, TC_SEND_ERROR_FAILED, 8, 3},
    {2, TC_PARTNER_DEALLOC, 8, 3},
    {3, TC_NOT_RETRIABLE, 5, 4},
    {3, TC_RETRY_NO_RESTART, 5, 4},
    {3, TC_RETRY_RESTART, 4, 5},
    {4, TC_RCV_SUSPENDED, 6, 6},
    {4, TC_RCV_SUSPEND_FAILED, 5, 4},
    {5, TC_DISCARDED, 6, 7},
    {5, TC_RCV_DISCARD_CLOSE_FAILED, 6, 7},
    {6, TC_REGISTRY_DONE, 7, 8},
    {7, TC_STEP_DONE, 1, 10},
    {7, TC_STEP_FAILED, 1, 9},
    {8, TC_RCV_SUSP_TERM_DONE, 1, 11},
};
action_fn kErrSptmActions[] = {
    act_send_error,                         // 1
    act_error_action,                       // 2
    act_remu_sp_tm,                         // 3
    act_mark_discard,                       // 4
    act_suspend,                            // 5
    act_reg_suspended,                      // 6
    act_reg_terminated,                     // 7
    act_remu,                               // 8
    act_result<TC_RCV_ABEND>,               // 9
    act_result<TC_RCV_REMU_QUEUED>,         // 10
    act_result<TC_CONV_FAILED>,             // 11
};
const fsm_def<tr_tws> kErrSptmRemu{"DS_RCV_SEND_ERR_SUSP_TERM_REMU", 8, kErrSptmRows, kErrSptmActions};

// ---------------------------------------------------------------- DS_RCV_REMU_SUSP_TERM

constexpr fsm_row kRemuSpTmRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_NOT_RETRIABLE, 4, 2},
    {2, TC_RETRY_NO_RESTART, 4, 2},
    {2, TC_RETRY_RESTART, 3, 3},
    {3, TC_RCV_SUSPENDED, 5, 4},
    {3, TC_RCV_SUSPEND_FAILED, 4, 2},
    {4, TC_DISCARDED, 5, 5},
    {4, TC_RCV_DISCARD_CLOSE_FAILED, 5, 5},
    {5, TC_REGISTRY_DONE, 6, 6},
    {6, TC_STEP_DONE, 1, 8},
    {6, TC_STEP_FAILED, 1, 7},
};
action_fn kRemuSpTmActions[] = {
    act_error_action,                           // 1
    act_mark_discard,                           // 2
    act_suspend,                                // 3
    act_reg_suspended,                          // 4
    act_reg_terminated,                         // 5
    act_remu,                                   // 6
    act_log_result<TC_RCV_SUSP_TERM_DONE>,      // 7
    act_result<TC_RCV_SUSP_TERM_DONE>,          // 8
};
const fsm_def<tr_tws> kRemuSpTm{"DS_RCV_REMU_SUSP_TERM", 6, kRemuSpTmRows, kRemuSpTmActions};

// ---------------------------------------------------------------- DS_RCV_SUSP_TERM

void act_prog_error_action(tr_tws* ws, fsm_step& step) {
    step.next_input = tu_error_action(tr_common(ws), TU_PROG_ERROR);
}
void act_susp_dist(tr_tws* ws, fsm_step& step) { step.next_input = tr_susp_dist(ws, TC_START); }

constexpr fsm_row kSuspTermRows[] = {
    {1, TC_PARTNER_ERROR, 2, 1},
    {1, TC_RCV_TERMINATE, 6, 3},
    {2, TC_RETRY_NO_RESTART, 4, 3},
    {2, TC_RETRY_RESTART, 3, 2},
    {3, TC_RCV_SUSPENDED, 5, 4},
    {3, TC_RCV_SUSPEND_FAILED, 4, 3},
    {4, TC_DISCARDED, 5, 5},
    {4, TC_RCV_DISCARD_CLOSE_FAILED, 5, 5},
    {5, TC_REGISTRY_DONE, 1, 6},
    {6, TC_DISCARDED, 7, 5},
    {6, TC_RCV_DISCARD_CLOSE_FAILED, 7, 5},
    {7, TC_REGISTRY_DONE, 1, 8},
};
action_fn kSuspTermActions[] = {
    act_prog_error_action,                  // 1
    act_susp_dist,                          // 2
    act_mark_discard,                       // 3
    act_reg_suspended,                      // 4
    act_reg_terminated,                     // 5
    act_result<TC_PROGRAM_ERROR_RECEIVED>,  // 6
    nullptr,                                // 7 (none)
    act_result<TC_RCV_TERMINATED>,          // 8
};
const fsm_def<tr_tws> kSuspTerm{"DS_RCV_SUSP_TERM", 7, kSuspTermRows, kSuspTermActions};

// A machine that builds a REMU keeps its sender retry action for this run.
TC_EVENT run_with_retry_action(tr_tws* ws, const fsm_def<tr_tws>& machine, TC_EVENT input) {
    retry_action_scope retry;
    return fsm_run(ws, machine, input);
}

}  // namespace

bool tr_load_named_entry(tr_tws* ws, const tc_muid_entry& entry) {
    tws* t = tr_common(ws);
    if (entry.sl_entry_id == TC_NO_ELEMENT) return false;
    uint32_t length = TC_SL_ENTRY_BUFFER_SIZE;
    uint8_t key[8];
    const uint16_t rc = co_getelt_secq(ws, t->seq_queue, t->sl_entry_buf, &length, entry.sl_entry_id, key);
    if (rc == CO_SECQ_NOT_FOUND) return false;
    // Only a missing element is gone: one that is there but cannot be read
    // still holds its distribution, which must not be given up for it.
    if (rc != 0) {
        co_log2(ws, TC_MSG_SL_READ, 0, 0, nullptr, "%hx|%hu", rc, entry.sl_entry_id);
        tu_shutdown(t);
    }
    if (length < DS_CB_HEADER_SIZE || std::memcmp(key, entry.sl_entry_key, 8) != 0) return false;
    t->cur_sl_id = entry.sl_entry_id;
    std::memcpy(t->cur_sl_key, key, 8);
    t->sl_entry_len = static_cast<uint16_t>(length);
    return true;
}

bool tr_discard_begun(tr_tws* ws, const tc_muid_entry& entry) {
    if (entry.disposition == static_cast<uint16_t>(MU_DISPOSITION::PURGED) ||
        entry.disposition == static_cast<uint16_t>(MU_DISPOSITION::DISCARDED))
        return true;
    return !tr_load_named_entry(ws, entry);
}

TC_EVENT tr_mark_discard(tr_tws* ws, MU_DISPOSITION disposition) {
    tc_muid_set_disposition(tr_common(ws), disposition);
    return tr_discard_dist(ws, TC_START);
}

TC_EVENT tr_discard_dist(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kDiscardDist, input); }
TC_EVENT tr_susp_dist(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kSuspDist, input); }
TC_EVENT tr_send_err(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kSendErr, input); }
TC_EVENT tr_send_err_crmu(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kSendErrCrmu, input); }
TC_EVENT tr_send_err_remu(tr_tws* ws, TC_EVENT input) { return run_with_retry_action(ws, kSendErrRemu, input); }
TC_EVENT tr_err_sptm_remu(tr_tws* ws, TC_EVENT input) { return run_with_retry_action(ws, kErrSptmRemu, input); }
TC_EVENT tr_remu_sp_tm(tr_tws* ws, TC_EVENT input) { return run_with_retry_action(ws, kRemuSpTm, input); }
TC_EVENT tr_susp_term(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kSuspTerm, input); }


namespace {

// A task that died between adding a control block and linking it to its
// MU_ID entry left an element that only the block's own link names: the
// MU_ID, the entry's ZELTCMUI record and the arrival connection, on an
// entry still held for receiving. Found, it is linked as the task would
// have done and loaded.
bool load_unlinked_entry(tr_tws* ws, const tc_muid_entry& entry) {
    tws* t = tr_common(ws);
    std::vector<uint16_t> ids(0x10000);
    uint32_t count = 0;
    if (co_list_secq(ws, t->seq_queue, ids.data(), static_cast<uint32_t>(ids.size()), &count) != 0) return false;
    const char (&conn_name)[16] = tc_conn_name(t, t->conn);
    for (uint32_t i = 0; i < count && i < ids.size(); ++i) {
        uint32_t length = TC_SL_ENTRY_BUFFER_SIZE;
        uint8_t key[8];
        if (co_getelt_secq(ws, t->seq_queue, t->sl_entry_buf, &length, ids[i], key) != 0 || length < DS_CB_HEADER_SIZE)
            continue;
        const ds_control_block* cb = tc_sl_cb(t);
        if (cb->tc_hold != static_cast<uint16_t>(DS_TC_HOLD::RECEIVING) || cb->entry_mu_id != t->mu_id ||
            cb->muid_record_id != entry.record_id || std::memcmp(cb->arrival_conn, conn_name, 16) != 0)
            continue;
        tc_trace(ws, TC_TRC_FLOW, "tr_recover_dist", "unlinked secure list entry %hu found", ids[i]);
        t->cur_sl_id = ids[i];
        std::memcpy(t->cur_sl_key, key, 8);
        t->sl_entry_len = static_cast<uint16_t>(length);
        tc_muid_entry link;
        std::memset(&link, 0, sizeof link);
        link.sl_entry_id = ids[i];
        std::memcpy(link.sl_entry_key, key, 8);
        tu_muid_update(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, MUID_UPD_SL_ENTRY, &link);
        return true;
    }
    return false;
}

// An IN TRANSIT MU_ID: the hand-over under way completed, a distribution
// with a restartable entry suspended, anything else discarded.
TC_EVENT finish_interrupted(tr_tws* ws, tc_muid_entry entry, const char* fn) {
    tws* t = tr_common(ws);
    tc_trace(ws, TC_TRC_FLOW, fn, "interrupted distribution : conn %hu MU_ID %ld disposition %hu", t->conn, t->mu_id,
             entry.disposition);
    const bool loaded =
        entry.sl_entry_id != TC_NO_ELEMENT ? tr_load_named_entry(ws, entry) : load_unlinked_entry(ws, entry);
    if (loaded) entry.sl_entry_id = t->cur_sl_id;
    const bool distribution =
        loaded && tc_sl_cb(t)->entry_type == static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
    uint16_t structure = 0;
    uint32_t bytes = 0;
    if (entry.disposition == static_cast<uint16_t>(MU_DISPOSITION::ROUTED)) {
        // The suffix had arrived and the hand-over had begun: it is finished,
        // with the restart point the suffix set (the stored block may still
        // hold an earlier one: the dead task set it in memory only). An
        // element that is gone, or replaced under its id, was taken by
        // routing after its notice: the distribution arrived, and only its
        // MU_ID is completed.
        if (loaded) {
            ds_control_block* cb = tc_sl_cb(t);
            cb->restart_structure = DS_STRUCT_SUFFIX;
            cb->restart_bytes = DS_BYTES_COMPLETE;
        }
        // Recovery does not act on a full queue of control units here.
        (void)tr_enq_sched(ws, TC_RCV_HAND_OVER);
        return TC_REG_COMPLETED;
    }
    if (distribution && entry.disposition == static_cast<uint16_t>(MU_DISPOSITION::NONE) &&
        tu_last_stuff_rcvd(t, entry.sl_entry_id, &structure, &bytes) == 0) {
        // The request's answer is what this function returns.
        (void)tr_muid_reg(t, TC_REG_SUSPENDED);
        return TC_REG_SUSPENDED;
    }
    // Recovery does not act on a discard that cannot close its object here.
    (void)tr_mark_discard(ws, MU_DISPOSITION::DISCARDED);
    // The request's answer is what this function returns.
    (void)tr_muid_reg(t, TC_REG_TERMINATED);
    return TC_REG_TERMINATED;
}

}  // namespace

TC_EVENT tr_recover_dist(tr_tws* ws, TC_EVENT state) {
    if (state != TC_REG_IN_TRANSIT && state != TC_REG_SUSPENDED) return state;
    tc_scope fn(ws, "tr_recover_dist");
    tws* t = tr_common(ws);
    if (t->cur_sl_id != TC_NO_ELEMENT) tu_fatal(ws, fn, kModule, __LINE__);
    if (t->muid_index < 0) tu_muid_find(t, t->conn, t->dir, t->table_sema, t->mu_id, &t->muid_index);
    tc_muid_entry entry = inspect_entry(ws);
    state = tu_muid_toevent(t, entry.state);
    if (entry.state == static_cast<uint16_t>(MUID_STATE::SUSPENDED)) {
        if (tr_discard_begun(ws, entry)) {
            // Never resumed: the discard is finished as its task would have.
            tc_trace(ws, TC_TRC_FLOW, fn, "discard of suspended distribution finished : conn %hu MU_ID %ld",
                     t->conn, t->mu_id);
            // Recovery does not act on a discard that cannot close its object here.
            (void)tr_mark_discard(ws, MU_DISPOSITION::DISCARDED);
            // The new state is set just below.
            (void)tr_muid_reg(t, TC_REG_TERMINATED);
            state = TC_REG_TERMINATED;
        }
    } else if (entry.state == static_cast<uint16_t>(MUID_STATE::IN_TRANSIT)) {
        state = finish_interrupted(ws, entry, fn);
    }
    t->cur_sl_id = TC_NO_ELEMENT;
    t->sl_entry_len = 0;
    return fn.ret(state);
}
