// DS_RCV_RECEIVING as a table in the common machine frame.
#include "tc/receive/moxtrrcv.h"

#include "tc/common/idle_detector.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/tr_handlers.h"
#include "tc/receive/tr_stop_check.h"

namespace {

constexpr char kMachine[] = "DS_RCV_RECEIVING";
constexpr uint16_t kStates = 10;

// The MU_ID lock of one unit. The MU_ID is taken from the unit before its
// handler runs and released as it was taken: a handler that receives
// further records (or meets another MU_ID) changes the workspace's field.
struct unit_lock {
    int32_t mu_id = 0;   // 0 nothing locked
};

// A partner's MU_ID that cannot name a registry entry: the unit breaks the
// protocol, and a lock request with it would end the process.
bool bad_mu_id(tr_tws* ws, fsm_step& step, int32_t lowest) {
    if (tr_common(ws)->mu_id >= lowest) return false;
    tc_trace(ws, TC_TRC_STATE, kMachine, "MU_ID %ld not valid for %s", tr_common(ws)->mu_id,
             tr_mu_type_name(ws->tr.mu_type));
    fsm_log_action_error(ws, step);
    *step.result = TC_END_ABEND;
    return true;
}

unit_lock lock_mu_id(tr_tws* ws, uint16_t wait, bool* in_use) {
    tws* t = tr_common(ws);
    unit_lock lock;
    const uint16_t rc = tu_muid_lock(t, t->conn, t->dir, t->table_sema, t->mu_id, wait);
    if (in_use) *in_use = rc == 1;
    if (rc == 0) lock.mu_id = t->mu_id;
    return lock;
}

void unlock_mu_id(tr_tws* ws, const unit_lock& lock) {
    tws* t = tr_common(ws);
    if (lock.mu_id != 0) tu_muid_unlock(t, t->conn, t->dir, t->table_sema, lock.mu_id);
}

// Runs a unit's handler holding its MU_ID, waiting for the lock; a unit
// without MU_ID (0) is handled without one.
template <typename Handler>
TC_EVENT handle_locked(tr_tws* ws, Handler handler) {
    unit_lock lock;
    if (tr_common(ws)->mu_id != 0) lock = lock_mu_id(ws, 1, nullptr);
    const TC_EVENT result = handler();
    unlock_mu_id(ws, lock);
    return result;
}

void act_receive(tr_tws* ws, fsm_step& step) { step.next_input = tu_rcv_buf_mgr(ws, TC_RECEIVE); }

void act_preparse(tr_tws* ws, fsm_step& step) {
    tu_idle_detector(tr_common(ws), TC_RECEIVED);
    step.next_input = tr_preparser(ws);
}

void act_turn_around(tr_tws*, fsm_step& step) { *step.result = TC_TURN_AROUND; }
void act_conv_gone(tr_tws*, fsm_step& step) { *step.result = TC_END_FAILED; }

void act_abend(tr_tws* ws, fsm_step& step) {
    fsm_log_action_error(ws, step);
    *step.result = TC_END_ABEND;
}

void act_dmu(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    tc_trace(ws, TC_TRC_LIMIT, kMachine, "DMU received : conn %hu MU_ID %ld instance %hd", t->conn, t->mu_id,
             t->mu_instance);
    if (bad_mu_id(ws, step, 0)) return;
    step.next_input = handle_locked(ws, [ws] { return tr_receive_dmu(ws, TC_RCV_DMU_START); });
}

void act_cqmu(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    tc_trace(ws, TC_TRC_LIMIT, kMachine, "CQMU received : conn %hu MU_ID %ld instance %hd", t->conn, t->mu_id,
             t->mu_instance);
    if (bad_mu_id(ws, step, 1)) return;
    bool in_use = false;
    const unit_lock lock = lock_mu_id(ws, 0, &in_use);
    if (in_use) {
        tc_trace(ws, TC_TRC_STATE, kMachine, "MU_ID in use - CQMU ignored");
        step.next_input = TC_RCV_MU_DONE;
        return;
    }
    step.next_input = tr_cqmu_handler(ws, TC_START);
    unlock_mu_id(ws, lock);
}

void act_prmu(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    tc_trace(ws, TC_TRC_LIMIT, kMachine, "PRMU received : conn %hu MU_ID %ld", t->conn, t->mu_id);
    if (bad_mu_id(ws, step, 1)) return;
    step.next_input = handle_locked(ws, [ws] { return tr_prmu_handler(ws, TC_START); });
}

void act_semu(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    tc_trace(ws, TC_TRC_LIMIT, kMachine, "SEMU received : conn %hu MU_ID %ld instance %hd", t->conn, t->mu_id,
             t->mu_instance);
    tc_trace(ws, TC_TRC_LIMIT, kMachine, "SEMU sense code %lx", t->sense_code);
    if (bad_mu_id(ws, step, 0)) return;
    step.next_input = handle_locked(ws, [ws] { return tr_semu_handler(ws, TC_START); });
}

void act_unknown(tr_tws* ws, fsm_step& step) { step.next_input = tr_send_err_remu(ws, TC_RCV_ERR_NO_MU_ID); }

void act_end_after_send(tr_tws* ws, fsm_step& step) {
    fsm_log_action_error(ws, step);
    *step.result = TC_RCV_END_AFTER_SEND;
}

void act_rrmu(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    const int16_t* when = ws->tr.resynch_time;   // year, month, day, hour, minute, second, hundredths
    tc_trace(ws, TC_TRC_LIMIT, kMachine,
             "RRMU received : conn %hu next MU_ID %ld resynch time %2.2hu/%2.2hu/%4.4hu %2.2hu:%2.2hu:%2.2hu.%2.2hu",
             t->conn, t->mu_id, when[2], when[1], when[0], when[3], when[4], when[5], when[6]);
    step.next_input = tr_rrmu_handler(ws);
}

void act_stop_check(tr_tws* ws, fsm_step& step) { step.next_input = tr_stop_check(ws); }

constexpr fsm_row kRows[] = {
    {1, TC_START, 10, 14},
    // receive done
    {2, TC_CONV_OK, 3, 2},
    {2, TC_PARTNER_ERROR, 2, 1},
    {2, TC_TURN_AROUND, 1, 3},
    {2, TC_CONV_FAILED, 1, 4},
    {2, TC_PARTNER_DEALLOC, 1, 4},
    {2, TC_PROTOCOL_ERROR, 1, 5},
    // preparse done
    {3, TC_RCV_GOT_DMU, 4, 6},
    {3, TC_RCV_GOT_CQMU, 5, 7},
    {3, TC_RCV_GOT_PRMU, 6, 8},
    {3, TC_RCV_GOT_SEMU, 7, 9},
    {3, TC_RCV_GOT_RRMU, 9, 13},
    {3, TC_RCV_GOT_UNKNOWN, 8, 10},
    {3, TC_RCV_PREPARSE_FAILED, 1, 5},
    // DMU done
    {4, TC_RCV_MU_DONE, 10, 14},
    {4, TC_DMU_ENDED, 10, 14},
    {4, TC_RCV_REPORT_QUEUED, 1, 3},
    {4, TC_CONV_FAILED, 1, 4},
    {4, TC_PROTOCOL_ERROR, 1, 5},
    {4, TC_RCV_ABEND, 1, 5},
    {4, TC_PARTNER_ENDS, 1, 11},
    {4, TC_RCV_MU_ID_STATE_ERROR, 1, 11},
    // CQMU done
    {5, TC_RCV_MU_DONE, 10, 14},
    {5, TC_RCV_CMU_FAILED, 1, 5},
    // PRMU done
    {6, TC_RCV_MU_DONE, 10, 14},
    // SEMU done
    {7, TC_RCV_MU_DONE, 10, 14},
    {7, TC_RCV_CMU_FAILED, 1, 5},
    // unrecognised MU reported
    {8, TC_RCV_ERR_NO_MU_ID, 1, 11},
    {8, TC_CONV_FAILED, 1, 4},
    {8, TC_RCV_ABEND, 1, 5},
    // RRMU done
    {9, TC_RCV_MU_DONE, 10, 14},
    {9, TC_RCV_CMU_FAILED, 1, 5},
    // stop check done
    {10, TC_GO_ON, 2, 1},
    {10, TC_STOP, 1, 5},
};
// Action 12 does not exist: its slot stays empty, so the frame treats it as
// an invalid action.
void (*const kActions[])(tr_tws*, fsm_step&) = {
    act_receive, act_preparse, act_turn_around, act_conv_gone,      act_abend, act_dmu,  act_cqmu,
    act_prmu,    act_semu,     act_unknown,     act_end_after_send, nullptr,   act_rrmu, act_stop_check,
};
const fsm_def<tr_tws> kReceiving{kMachine, kStates, kRows, kActions};

}  // namespace

TC_EVENT tr_receiving(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kReceiving, input); }
