// DS_RCV_SENDING: one send turn of the receive agent. The control MUs that
// the receive tasks of the connection queued go out one entry per send, each
// removed only after its send succeeded and left queued after a failed one;
// when the queue is empty and the node quiesces, the terminate CRMU goes out
// once per task.
#include "tc/common/idle_detector.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/tc_fsm.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrbld.h"
#include "tc/receive/tr_handlers.h"
#include "tc/receive/tr_stop_check.h"

namespace {

constexpr char kMachine[] = "DS_RCV_SENDING";
constexpr uint16_t kStates = 8;

void act_read(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    step.next_input = tu_cmuq_read(t, t->conn, t->dir, t->table_sema, &t->data_length, t->data_buffer, &t->cmuq_index);
}

void act_send(tr_tws* ws, fsm_step& step) {
    tu_idle_detector(tr_common(ws), TC_SENT);
    step.next_input = tu_send_conv_mgr(ws, TC_SEND);
}

void act_remove(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    tc_trace(ws, TC_TRC_LIMIT, kMachine, "CMU sent : conn %hu", t->conn);
    step.next_input = tu_cmuq_remove(t, t->conn, t->dir, t->table_sema, 0, t->cmuq_index);
    t->cmuq_index = TC_NO_ENTRY;
}

// The entry becomes unread again: a later send turn, of this conversation
// or another of the connection, delivers it.
void act_release(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    step.next_input = tu_cmuq_release(t, t->conn, t->dir, t->table_sema, t->cmuq_index);
    t->cmuq_index = TC_NO_ENTRY;
}

// The partner's send engine ends the conversation on a CRMU without MU_ID
// that carries the terminate bit. It is sent once per task: the flag stays
// set even when the send fails, so a later turn does not try again.
void act_quiesce(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    const bool quiesce = tc_get_exit_flag(t->ctl) == static_cast<int16_t>(TC_EXIT_FLAG::QUIESCE);
    if (!quiesce || ws->tr.terminate_sent != 0) {
        step.next_input = TC_CONV_OK;
        return;
    }
    tu_idle_detector(t, TC_SENT);
    tr_build_crmu(ws, &t->data_length, t->data_buffer, 0, 0, 1, 0, 0, 0);
    step.next_input = tu_send_conv_mgr(ws, TC_SEND);
    ws->tr.terminate_sent = 1;
}

void act_stop_check(tr_tws* ws, fsm_step& step) { step.next_input = tr_stop_check(ws); }

constexpr fsm_row kRows[] = {
    // start
    {1, TC_SEND_CMUS, 8, 13},
    // reading the next queue entry
    {2, TC_STEP_DONE, 3, 2},
    {2, TC_NOTHING, 7, 11},
    // sending the entry just read
    {3, TC_CONV_OK, 4, 5},
    {3, TC_CONV_FAILED, 5, 6},
    {3, TC_PARTNER_ERROR, 6, 6},
    {3, TC_PROTOCOL_ERROR, 6, 6},
    // entry sent and removed
    {4, TC_STEP_DONE, 8, 13},
    // conversation lost; entry released
    {5, TC_STEP_DONE, 1, 7},
    // partner or protocol error; entry released
    {6, TC_STEP_DONE, 1, 9},
    // queue empty; quiesce CRMU sent or not due
    {7, TC_CONV_OK, 1, 4},
    {7, TC_CONV_FAILED, 1, 7},
    {7, TC_PARTNER_ERROR, 1, 9},
    {7, TC_PROTOCOL_ERROR, 1, 9},
    // stop check done
    {8, TC_GO_ON, 2, 1},
    {8, TC_STOP, 1, 9},
};
// Actions 3, 8, 10 and 12 do not exist: their slots stay empty, so the
// frame treats them as invalid actions.
void (*const kActions[])(tr_tws*, fsm_step&) = {
    act_read,                                        // 1
    act_send,                                        // 2
    nullptr,                                         // 3
    fsm_act_result<tr_tws, TC_TURN_AROUND>,          // 4
    act_remove,                                      // 5
    act_release,                                     // 6
    fsm_act_result<tr_tws, TC_END_FAILED>,           // 7
    nullptr,                                         // 8
    fsm_act_log_result<tr_tws, TC_END_ABEND>,        // 9
    nullptr,                                         // 10
    act_quiesce,                                     // 11
    nullptr,                                         // 12
    act_stop_check,                                  // 13
};
const fsm_def<tr_tws> kSending{kMachine, kStates, kRows, kActions};

}  // namespace

TC_EVENT tr_sending(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kSending, input); }
