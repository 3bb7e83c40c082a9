// DS_SEND_CONVERSATION_CONTROL as a table in the common machine frame, with
// its state kept in the workspace.
#include "tc/send/moxtstop_cc.h"

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/common/moxtucm2_services.h"

namespace {

constexpr char kModule[] = "moxtstop";
constexpr char kFunction[] = "ts_conv_control";
constexpr uint16_t kStates = 3;

// The send check of every state: a stop first, then a pending registry
// reset; otherwise what the state allows.
void send_check(ts_tws* ws, fsm_step& step, TC_EVENT allowed) {
    tws* t = ts_common(ws);
    tu_chk_shutdown(t);
    // An unbound task has no registry to read and no connection to stop.
    if (t->conn == TC_NO_CONN) tu_fatal(ws, kFunction, kModule, __LINE__);
    uint16_t flags = 0;
    tu_muid_reg_flag(t, t->conn, t->dir, t->table_sema, 0, 0, &flags);
    const int16_t exit_flag = tc_get_exit_flag(t->ctl);
    if (exit_flag == static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW)) {
        co_log2(ws, TS_MSG_EXIT_FLAG_STOP, 0, 0, nullptr, "%s|%hu|%hd", tc_conn_name(t, t->conn), t->dir, exit_flag);
        *step.result = TC_STOP;
    } else if (co_header(ws)->stop_request) {
        *step.result = TC_STOP;
    } else if (flags & (REG_NOT_INITIALISED | REG_RESYNCH_NEEDED)) {
        *step.result = TC_RESYNCH_NEEDED;
    } else if (allowed == TC_SEND_ALL && exit_flag == static_cast<int16_t>(TC_EXIT_FLAG::QUIESCE)) {
        *step.result = TC_SEND_CMUS_ONLY;
    } else {
        *step.result = allowed;
    }
}

void act_may_send(ts_tws* ws, fsm_step& step) { send_check(ws, step, TC_SEND_ALL); }
void act_dmu_sent(ts_tws* ws, fsm_step& step) { send_check(ws, step, TC_SEND_CMUS_ONLY); }
void act_partner_ends(ts_tws* ws, fsm_step& step) { send_check(ws, step, TC_PARTNER_ENDS); }

constexpr fsm_row kRows[] = {
    {1, TC_PARTNER_ENDS, 3, FSM_NO_ACTION},
    {1, TC_CC_SEND, 1, 1},
    {1, TC_CC_RECEIVE, 1, FSM_NO_ACTION},
    {1, TC_CC_CRMU, 1, FSM_NO_ACTION},
    {1, TC_CC_DMU_DONE, 2, FSM_NO_ACTION},
    {2, TC_PARTNER_ENDS, 3, FSM_NO_ACTION},
    {2, TC_CC_SEND, 2, 2},
    {2, TC_CC_RECEIVE, 1, FSM_NO_ACTION},
    {2, TC_CC_CRMU, 1, FSM_NO_ACTION},
    {3, TC_PARTNER_ENDS, 3, FSM_NO_ACTION},
    {3, TC_CC_SEND, 3, 3},
    {3, TC_CC_RECEIVE, 3, FSM_NO_ACTION},
    {3, TC_CC_CRMU, 1, FSM_NO_ACTION},
    {3, TC_CC_DMU_DONE, 3, FSM_NO_ACTION},
};
void (*const kActions[])(ts_tws*, fsm_step&) = {act_may_send, act_dmu_sent, act_partner_ends};
const fsm_def<ts_tws> kConversationControl{kFunction, kStates, kRows, kActions};

}  // namespace

TC_EVENT ts_conv_control(ts_tws* ws, TC_EVENT input) {
    return fsm_run(ws, kConversationControl, input, &ts_common(ws)->conv_control_state);
}
