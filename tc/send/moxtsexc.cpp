// The send exception machines and the sending of queued control MUs, as
// tables in the common machine frame.
#include "tc/send/moxtsexc.h"

#include <array>
#include <cstring>

#include "tc/common/idle_detector.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtuerr.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/moxtsdsp.h"

namespace {

using action_fn = void (*const)(ts_tws*, fsm_step&);

// ---------------------------------------------------------------- shared actions

// The retain that every exception starts with; its result is the next input.
void act_retain(ts_tws* ws, fsm_step& step) { step.next_input = ts_retain_dist(ws, TC_RETAIN); }
// Differs from act_retain only in the entry input: ts_retain_dist first puts a protocol-trouble
// hold on the connection, then takes the same steps.
void act_retain_hold(ts_tws* ws, fsm_step& step) { step.next_input = ts_retain_dist(ws, TC_RETAIN_HOLD); }
// Works on the workspace's mu_id, not on the distribution. That is why it can run after the
// retain, which has by then cleared tx_index and cur_sl_id. The tables go on from here on
// TC_REGISTRY_DONE alone.
void act_retry_pending(ts_tws* ws, fsm_step& step) {
    step.next_input = ts_mu_id_reg(ts_common(ws), TC_REG_RETRY_PENDING);
}
void act_termination_pending(ts_tws* ws, fsm_step& step) {
    step.next_input = ts_mu_id_reg(ts_common(ws), TC_REG_TERMINATION_PENDING);
}
template <TC_EVENT R>
constexpr auto act_result = fsm_act_result<ts_tws, R>;
template <TC_EVENT R>
constexpr auto act_log_result = fsm_act_log_result<ts_tws, R>;

// ---------------------------------------------------------------- DS_SEND_CLEANUP_EXCEPT

void act_error_action(ts_tws* ws, fsm_step& step) {
    step.next_input = tu_error_action(ts_common(ws), TU_SEMU_SENDING);
}

// The SEMU that tells the partner the report code, linked to the MU_ID
// entry so that the entry knows what is queued for it.
void act_queue_semu(ts_tws* ws, fsm_step& step) {
    // The retain has already released the distribution, so this step relies on mu_id, muid_index
    // and sense_code, which must still be those of the failed MU.
    tws* t = ts_common(ws);
    tc_muid_entry image;
    std::memset(&image, 0, sizeof image);
    image.sense_code = t->sense_code;
    // MUID_UPD_SENSE selects the report code, the one field filled in; the rest of the image is
    // zero and is not meant for the entry.
    tu_muid_update(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, MUID_UPD_SENSE, &image);
    tc_muid_entry entry;
    // The SEMU must carry the instance number stored in the shared entry, so it is read from there
    // just before the build.
    tu_muid_inspect(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, &entry);
    ts_build_semu(ws, t->mu_id, entry.instance, t->sense_code);
    // A full queue gives TC_STEP_FAILED, which ends the machine with TC_SUB_FAILED. The
    // distribution stays retained and the MU_ID keeps its new state all the same.
    step.next_input = tu_cmuq_write(t, t->conn, t->dir, t->table_sema, 0, t->cmu_length, t->cmu_buffer, t->muid_index);
}

// Each row is state, input, next state, action. States 3 and 4 run the same retain but keep the
// verdict apart: TC_RETRY_EXHAUSTED goes through 3 to termination pending, TC_RETRY_RESTART
// through 4 to retry pending. A failed end of the server read changes nothing, since the entry is
// released either way.
constexpr fsm_row kCleanRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_NOT_RETRIABLE, 3, 2},
    {2, TC_RETRY_NO_RESTART, 4, 2},
    {2, TC_RETRY_RESTART, 4, 2},
    {2, TC_RETRY_EXHAUSTED, 3, 2},
    {3, TC_RETAINED, 5, 4},
    {3, TC_RETAIN_READ_FAILED, 5, 4},
    {4, TC_RETAINED, 5, 3},
    {4, TC_RETAIN_READ_FAILED, 5, 3},
    {5, TC_REGISTRY_DONE, 6, 6},
    {6, TC_STEP_DONE, 1, 7},
    {6, TC_STEP_FAILED, 1, 8},
};
// Action numbers in the rows count from 1, so the first pointer is action 1. The null slot keeps
// the later numbers in place; no row may name it.
action_fn kCleanActions[] = {
    act_error_action,                      // 1
    act_retain,                            // 2
    act_retry_pending,                     // 3
    act_termination_pending,               // 4
    nullptr,                               // 5 (none)
    act_queue_semu,                        // 6
    act_result<TC_EXCEPT_DONE>,            // 7
    act_log_result<TC_SUB_FAILED>,         // 8
};
const fsm_def<ts_tws> kCleanExcept{"DS_SEND_CLEANUP_EXCEPT", 6, kCleanRows, kCleanActions};

// ---------------------------------------------------------------- DS_SEND_DMU_ENCODE_EXCEPT

void act_send_error(ts_tws* ws, fsm_step& step) { step.next_input = tu_send_error(&ws->conv); }
// Runs a whole machine inside one action of another; that machine's result becomes this one's next
// input.
void act_clean_except(ts_tws* ws, fsm_step& step) { step.next_input = ts_clean_except(ws, TC_START); }

// The outcome of the error send is held in the state while the cleanup runs. After
// TC_ALLOC_FAILED, for example, state 4 gives TC_CONV_FAILED whether or not the cleanup succeeded,
// because the conversation is lost in both cases. In states 3, 5 and 6 a failed cleanup takes
// precedence and gives TC_SUB_FAILED.
constexpr fsm_row kEncodeRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_CONV_OK, 3, 2},
    {2, TC_PARTNER_ERROR, 5, 2},
    {2, TC_SEND_ERROR_FAILED, 4, 2},
    {2, TC_SVC_ERROR, 6, 2},
    {2, TC_ALLOC_FAILED, 4, 2},
    {2, TC_END_ABEND, 4, 2},
    {2, TC_PARTNER_DEALLOC, 4, 2},
    {3, TC_EXCEPT_DONE, 1, 3},
    {3, TC_SUB_FAILED, 1, 4},
    {4, TC_EXCEPT_DONE, 1, 5},
    {4, TC_SUB_FAILED, 1, 5},
    {5, TC_EXCEPT_DONE, 1, 6},
    {5, TC_SUB_FAILED, 1, 4},
    {6, TC_EXCEPT_DONE, 1, 7},
    {6, TC_SUB_FAILED, 1, 4},
};
action_fn kEncodeActions[] = {
    act_send_error,                        // 1
    act_clean_except,                      // 2
    act_log_result<TC_DMU_ENDED>,          // 3
    act_log_result<TC_SUB_FAILED>,         // 4
    act_log_result<TC_CONV_FAILED>,        // 5
    act_log_result<TC_PARTNER_ERROR>,      // 6
    act_log_result<TC_PROTOCOL_ERROR>,     // 7
};
const fsm_def<ts_tws> kEncodeExcept{"DS_SEND_DMU_ENCODE_EXCEPT", 6, kEncodeRows, kEncodeActions};

// ---------------------------------------------------------------- DS_SEND_DMU_PROTOCOL_ERROR

// The protocol-error and partner-error machines have one table, apart from
// their entry input: retain, set the MU_ID's state, end. The retain's
// results 15 and 16 have no names: it never gives them, but the table
// takes them as the design lists them.
constexpr TC_EVENT kRetainResult15 = 15;
constexpr TC_EVENT kRetainResult16 = 16;
// Only the first row depends on the argument. Action 1 must be a retain and action 2 a registry
// request in the action table paired with these rows.
constexpr std::array<fsm_row, 6> retain_then_mark_rows(TC_EVENT entry) {
    return {{
        {1, entry, 2, 1},
        {2, TC_RETAINED, 3, 2},
        {2, TC_RETAIN_READ_FAILED, 3, 2},
        {2, kRetainResult15, 3, 2},
        {2, kRetainResult16, 3, 2},
        {3, TC_REGISTRY_DONE, 1, 3},
    }};
}

constexpr auto kProtocolRows = retain_then_mark_rows(TC_DMU_PROTOCOL_ERROR);
// Holds the connection and marks the MU_ID for termination, whereas the partner-error table below
// leaves the connection free and marks it for retry. Neither queues a SEMU.
action_fn kProtocolActions[] = {
    act_retain_hold,                       // 1
    act_termination_pending,               // 2
    act_log_result<TC_PROTOCOL_ERROR>,     // 3
};
const fsm_def<ts_tws> kProtocolError{"DS_SEND_DMU_PROTOCOL_ERROR", 3, kProtocolRows, kProtocolActions};

// ---------------------------------------------------------------- DS_SEND_PROG_ERROR_RECEIVED

constexpr auto kProgramRows = retain_then_mark_rows(TC_PROGRAM_ERROR_RECEIVED);
action_fn kProgramActions[] = {
    act_retain,                            // 1
    act_retry_pending,                     // 2
    act_log_result<TC_PARTNER_ERROR>,      // 3
};
const fsm_def<ts_tws> kProgramError{"DS_SEND_PROG_ERROR_RECEIVED", 3, kProgramRows, kProgramActions};

// ---------------------------------------------------------------- DS_SEND_SEND_CONTROL_MU

void act_read_cmu(ts_tws* ws, fsm_step& step) {
    // Fills length, buffer and index together. The index names the entry taken, which a later step
    // must remove or release; on TC_NOTHING the machine ends at once, with nothing to give back.
    tws* t = ts_common(ws);
    step.next_input = tu_cmuq_read(t, t->conn, t->dir, t->table_sema, &t->cmu_length, t->cmu_buffer, &t->cmuq_index);
}

void act_send_unit(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    tu_idle_detector(t, TC_SENT);
    // The queue never holds a unit longer than its buffer; a longer length
    // read from shared memory would be damage, not a unit to send.
    if (t->cmu_length > sizeof t->cmu_buffer) TU_FATAL(ws, step.machine, "moxtsexc");
    // The conversation manager is given only the conversation, so the unit has to be put into the
    // workspace's data buffer, with its length, before the call.
    std::memcpy(t->data_buffer, t->cmu_buffer, t->cmu_length);
    t->data_length = t->cmu_length;
    step.next_input = tu_send_conv_mgr(&ws->conv, TC_SEND);
}

// Runs only after TC_CONV_OK, so a unit leaves the queue once its send has succeeded, not before.
void act_remove_cmu(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    step.next_input = tu_cmuq_remove(t, t->conn, t->dir, t->table_sema, 0, t->cmuq_index);
    t->cmuq_index = TC_NO_ENTRY;
}

// Gives the entry back without removing it when the send failed. The index is cleared because the
// entry is no longer this task's to touch.
void act_release_cmu(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    step.next_input = tu_cmuq_release(t, t->conn, t->dir, t->table_sema, t->cmuq_index);
    t->cmuq_index = TC_NO_ENTRY;
}

// One run sends at most one unit; TC_CMU_SENT tells the caller that more may be waiting,
// TC_CMU_QUEUE_EMPTY that none was found. The three send failures share the release but go to
// states 5, 6 and 8, since its TC_STEP_DONE would otherwise lose which failure it was. There is no
// state 7.
constexpr fsm_row kCmuRows[] = {
    {1, TC_SEND_CMUS, 2, 1},
    {2, TC_STEP_DONE, 3, 2},
    {2, TC_NOTHING, 1, 4},
    {3, TC_CONV_OK, 4, 5},
    {3, TC_CONV_FAILED, 5, 6},
    {3, TC_PARTNER_ERROR, 6, 6},
    {3, TC_PROTOCOL_ERROR, 8, 6},
    {4, TC_STEP_DONE, 1, 7},
    {5, TC_STEP_DONE, 1, 8},
    {6, TC_STEP_DONE, 1, 9},
    {8, TC_STEP_DONE, 1, 11},
};
// A lost conversation and a partner error end with a plain result; only the protocol error is
// logged here.
action_fn kCmuActions[] = {
    act_read_cmu,                          // 1
    act_send_unit,                         // 2
    nullptr,                               // 3 (none)
    act_result<TC_CMU_QUEUE_EMPTY>,        // 4
    act_remove_cmu,                        // 5
    act_release_cmu,                       // 6
    act_result<TC_CMU_SENT>,               // 7
    act_result<TC_CONV_FAILED>,            // 8
    act_result<TC_PARTNER_ERROR>,          // 9
    nullptr,                               // 10 (none)
    act_log_result<TC_PROTOCOL_ERROR>,     // 11
};
const fsm_def<ts_tws> kSendCmu{"DS_SEND_SEND_CONTROL_MU", 8, kCmuRows, kCmuActions};

}  // namespace

// Each machine accepts just the entry input of its first row: TC_START for this one and the next,
// then TC_DMU_PROTOCOL_ERROR, TC_PROGRAM_ERROR_RECEIVED and TC_SEND_CMUS.
TC_EVENT ts_clean_except(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kCleanExcept, input); }
TC_EVENT ts_dmu_enc_excpt(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kEncodeExcept, input); }
TC_EVENT ts_dmu_prot_err(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kProtocolError, input); }
TC_EVENT ts_p_err_rcvd(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kProgramError, input); }
TC_EVENT ts_send_cmu(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kSendCmu, input); }
