// zeltcps's task body, exit routine and conversation machines.
#include "tc/send/moxtstop.h"

#include <cstdio>
#include <cstring>

#include "tc/common/idle_detector.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_start.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtscrm.h"
#include "tc/send/moxtsdmu.h"
#include "tc/send/moxtsexc.h"
#include "tc/send/moxtsmrs.h"
#include "tc/send/moxtsprs.h"
#include "tc/send/moxtsrem.h"
#include "tc/send/moxtstop_cc.h"
#include "tc/send/moxtuhld.h"
#include "zelfs.h"

namespace {

constexpr char kModule[] = "moxtstop";
constexpr uint16_t kSend = static_cast<uint16_t>(TC_DIRECTION::SEND);
constexpr uint16_t kRouterStart = static_cast<uint16_t>(START_MODE::ROUTER);
constexpr uint16_t kListenerStart = static_cast<uint16_t>(START_MODE::LISTENER);
constexpr int16_t kStopNow = static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW);

// The start-up's own state, read on the way out.
struct ts_start {
    int16_t result = TS_RESULT_REFUSED;
    bool reject_pending = false;   // a handed-over conversation until the manager has run
    uint16_t reject_value = 0;     // 1 after a refusal by the exit flag or the task limit
    bool token_held = false;
};

tc_conn_counts& conn_counts(ts_tws* ws, const char* fn) {
    tws* t = ts_common(ws);
    return tc_conn_entry(t, t->conn, fn, kModule).counts[kSend];
}

// ---------------------------------------------------------------- start-up steps

// The four buffers, all asked for before any is tested.
bool alloc_buffers(ts_tws* ws) {
    tws* t = ts_common(ws);
    t->data_buffer = static_cast<uint8_t*>(co_malloc(ws, TC_DATA_BUFFER_SIZE, 1, TC_DATA_BUFFER_TAG));
    t->sl_entry_buf = static_cast<uint8_t*>(co_malloc(ws, TC_SL_ENTRY_BUFFER_SIZE, 1, TC_SL_ENTRY_BUFFER_TAG));
    t->snacr_buf = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TC_SNACR_BUFFER_TAG));
    ws->ts.remu_snacr = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TS_REMU_SNACR_TAG));
    return t->data_buffer && t->sl_entry_buf && t->snacr_buf && ws->ts.remu_snacr;
}

// The node's transmission tasks are ending: the task ends at once, as every
// task that finds the flag set does, but gives back first what it took for
// this start (the router's counts, the token), since no task reads them
// again once it is gone. Should the flag have been cleared meanwhile, the
// start is refused.
void leave_for_shutdown(ts_tws* ws, ts_start& st) {
    tws* t = ts_common(ws);
    if (t->start_mode == kRouterStart) ts_decr_task_count(ws);
    if (st.token_held) tu_rel_free_q(t);
    st.token_held = false;
    tu_chk_shutdown(t);
}

// Reads the command line: false when it is not one of the two forms (the
// caller then touches no socket).
bool read_command_line(ts_tws* ws, int argc, char** argv, ts_start& st, const char* fn) {
    tws* t = ts_common(ws);
    if (argc == 3 && argv[1] && argv[2] && std::strcmp(argv[1], TS_ROUTER_KEYWORD) == 0) {
        tc_trace(ws, TC_TRC_FLOW, fn, "Started by Router");
        t->start_mode = kRouterStart;
        t->conn = ts_parse_conn_index(argv[2]);
        return true;
    }
    if (argc == 4 && argv[1] && argv[2] && argv[3] && std::strcmp(argv[1], TS_LISTENER_KEYWORD) == 0) {
        tc_trace(ws, TC_TRC_FLOW, fn, "Started by TCP Listen");
        t->start_mode = kListenerStart;
        ws->conv.tcp.listen_socket = ts_parse_number(argv[2]);
        ws->conv.tcp.conv_socket = ts_parse_number(argv[3]);
        tc_trace(ws, TC_TRC_DETAIL, fn, "listen socket = %d", ws->conv.tcp.listen_socket);
        tc_trace(ws, TC_TRC_DETAIL, fn, "new socket    = %d", ws->conv.tcp.conv_socket);
        st.reject_pending = true;
        return true;
    }
    return false;
}

// A router start refused once the segments are found but before the
// token check: the router's counts are given back here, as the later
// refusals give them back, so that no count outlives a start that never
// ran. Without the semaphores they stay, for the router's recovery.
bool refuse_found_start(ts_tws* ws) {
    tws* t = ts_common(ws);
    if (t->start_mode != kRouterStart || t->conn >= t->ctl->conn_count ||
        t->ctl->conn[t->conn].conn_type != static_cast<uint8_t>(CONN_TYPE::TCPIP))
        return false;
    const struct {
        const char* name;
        co_sema_handle* handle;
    } semas[] = {{TC_SSS_SEMA, &t->sss_sema}, {TC_SND_SEMA, &t->table_sema}};
    for (const auto& s : semas)
        if (*s.handle == 0 && co_open_sema4(ws, s.name, s.handle, 0, 1) != 0) return false;
    ts_decr_task_count(ws);
    return false;
}

// Steps of the start-up from the buffers up to the manager; false refuses
// the start.
bool start_up(ts_tws* ws, ts_start& st, const char* fn) {
    tws* t = ts_common(ws);
    const bool router = t->start_mode == kRouterStart;

    std::memset(t->cmu_buffer, 0, sizeof t->cmu_buffer);
    t->cmu_length = 0;
    t->data_length = 0;
    t->cur_sl_id = TC_NO_ELEMENT;
    std::memset(t->cur_sl_key, 0, sizeof t->cur_sl_key);
    t->sl_entry_len = 0;
    t->mu_instance = 0;
    t->mu_id = 0;
    t->muid_index = t->tx_index = t->cmuq_index = TC_NO_ENTRY;
    t->sense_code = 0;
    t->snacr_len = 0;
    t->idle_state = 1;
    t->conv_control_state = 1;
    ws->ts.server_read_open = 0;

    tc_trace(ws, TC_TRC_FLOW, fn, "Getting task workspace extensions");
    if (!alloc_buffers(ws)) {
        co_log2(ws, TS_MSG_NO_MEMORY, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
        // The counts are reached through the segments, which need no buffer.
        return router && tc_find_segments(t, TS_MSG_NO_SEGMENTS, true, fn) ? refuse_found_start(ws) : false;
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Getting access to shared memory");
    if (!tc_find_segments(t, TS_MSG_NO_SEGMENTS, true, fn)) return false;
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking control segment");
    if (tc_get_ready(t->ctl) == 0) {
        co_log2(ws, TS_MSG_CTL_NOT_READY, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
        return refuse_found_start(ws);
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking connection id");
    if (router &&
        (t->conn >= t->ctl->conn_count || t->ctl->conn[t->conn].conn_type != static_cast<uint8_t>(CONN_TYPE::TCPIP))) {
        co_log2(ws, TS_MSG_NOT_TCPIP, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
        return false;
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Opening secure queues");
    if (!tc_open_secqs(t, {&TC_MUI_QUEUE, &TC_SEQ_QUEUE, &TC_HLD_QUEUE, &TC_RTQ_QUEUE})) {
        co_log2(ws, TS_MSG_NO_SECQ, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
        return refuse_found_start(ws);
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Opening semaphores");
    tc_open_semas(t, TC_SND_SEMA, "moxts", kModule);

    // A refused router start gives the router's counts back from here.
    const TC_START_CHECK check = tc_start_checks(t, TS_MSG_NO_TOKEN, "Incremented total send task count, now %hu", &st.token_held, "moxts", kModule);
    if (check == TC_START_CHECK::SHUTDOWN) {
        leave_for_shutdown(ws, st);
        return false;
    }
    if (check != TC_START_CHECK::PASSED) {
        st.reject_value = check == TC_START_CHECK::EXIT_FLAG || check == TC_START_CHECK::TASK_LIMIT ? 1 : 0;
        if (router) ts_decr_task_count(ws);
        return false;
    }
    if (router)
        co_log2(ws, TS_MSG_TASK_STARTED, 0, 0, nullptr, "%hu|%s|%hu", t->start_mode, tc_conn_name(t, t->conn),
                conn_counts(ws, fn).tasks);
    return true;
}

// ---------------------------------------------------------------- DS_SEND_MANAGER

constexpr char kManager[] = "DS_SEND_MANAGER";

// Counts the conversation just allocated or accepted in the connection
// entry, and for an accepted one the task too (the router counted its own).
void count_conversation(ts_tws* ws, bool count_task) {
    tc_count_conversation(ts_common(ws), count_task, ws->ts.conn_task_counted, ws->ts.conv_counted,
                          TS_MSG_TASK_STARTED, "ts_manager", kModule);
}

void mgr_allocate(ts_tws* ws, fsm_step& step) {
    step.next_input = tu_allocate_conv(&ws->conv);
    if (step.next_input == TC_CONV_OK) count_conversation(ws, false);
}
void mgr_accept(ts_tws* ws, fsm_step& step) {
    step.next_input = tu_accept_conv(&ws->conv);
    if (step.next_input == TC_CONV_OK) count_conversation(ws, true);
}
void mgr_send_turn(ts_tws* ws, fsm_step& step) { step.next_input = ts_sending(ws, TC_START); }
void mgr_alloc_failed(ts_tws* ws, fsm_step& step) { fsm_log_action_error(ws, step); }
void mgr_fail_abend(ts_tws* ws, fsm_step& step) {
    fsm_log_action_error(ws, step);
    step.next_input = tu_dealloc_conv(&ws->conv, TC_END_ABEND);
}
void mgr_receive_turn(ts_tws* ws, fsm_step& step) { step.next_input = ts_receiving(ws, TC_START); }
void mgr_idle_check(ts_tws* ws, fsm_step& step) { step.next_input = tu_idle_detector(ts_common(ws), TC_TURN_AROUND); }
void mgr_conv_gone(ts_tws*, fsm_step& step) { step.next_input = TC_CONV_OK; }
void mgr_dealloc_normal(ts_tws* ws, fsm_step& step) { step.next_input = tu_dealloc_conv(&ws->conv, TC_END_NORMAL); }
void mgr_dealloc_abend(ts_tws* ws, fsm_step& step) { step.next_input = tu_dealloc_conv(&ws->conv, TC_END_ABEND); }
void mgr_resynch(ts_tws* ws, fsm_step& step) { step.next_input = ts_mu_id_resynch(ws); }

// States: 1 start and end; 2 allocating; 3 accepting; 4 send turn; 5 receive
// turn; 6 asking the idle detector after a send turn; 7 ending; 8
// resynchronising.
constexpr fsm_row kManagerRows[] = {
    {1, TC_START_ROUTER, 2, 1},
    {1, TC_START_PARTNER, 3, 2},
    {2, TC_CONV_OK, 4, 3},
    {2, TC_ALLOC_FAILED, 1, 4},
    {2, TC_END_ABEND, 7, 5},
    {3, TC_CONV_OK, 5, 6},
    {3, TC_END_ABEND, 7, 10},
    {3, TC_ACCEPT_FAILED, 1, FSM_NO_ACTION},
    {4, TC_END_ABEND, 7, 10},
    {4, TC_END_FAILED, 7, 8},
    {4, TC_END_NORMAL, 7, 9},
    {4, TC_TURN_AROUND, 6, 7},
    {4, TC_RESYNCH_NEEDED, 8, 11},
    {5, TC_END_ABEND, 7, 10},
    {5, TC_END_FAILED, 7, 8},
    {5, TC_END_NORMAL, 7, 9},
    {5, TC_TURN_AROUND, 4, 3},
    {6, TC_END_NORMAL, 7, 9},
    {6, TC_TURN_AROUND, 5, 6},
    {7, TC_CONV_OK, 1, FSM_NO_ACTION},
    {8, TC_END_ABEND, 7, 10},
    {8, TC_END_FAILED, 7, 8},
    {8, TC_END_NORMAL, 7, 9},
    {8, TC_RESYNCH_DONE, 4, 3},
};
void (*const kManagerActions[])(ts_tws*, fsm_step&) = {
    mgr_allocate,     mgr_accept,     mgr_send_turn,     mgr_alloc_failed,   mgr_fail_abend, mgr_receive_turn,
    mgr_idle_check,   mgr_conv_gone,  mgr_dealloc_normal, mgr_dealloc_abend, mgr_resynch,
};
const fsm_def<ts_tws> kManagerMachine{kManager, 8, kManagerRows, kManagerActions};

// ---------------------------------------------------------------- DS_SEND_SENDING

constexpr char kSending[] = "DS_SEND_SENDING";

void snd_send_check(ts_tws* ws, fsm_step& step) { step.next_input = ts_conv_control(ws, TC_CC_SEND); }
void snd_send_cmu(ts_tws* ws, fsm_step& step) { step.next_input = ts_send_cmu(ws, TC_SEND_CMUS); }
void snd_send_dist(ts_tws* ws, fsm_step& step) { step.next_input = ts_send_dist(ws, TC_START); }

// States: 1 start; 2 waiting for the conversation control's answer; 3
// sending control MUs before a distribution; 4 sending a distribution; 5
// sending control MUs only; 6 sending control MUs before the end.
constexpr fsm_row kSendingRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_STOP, 1, 5},
    {2, TC_PARTNER_ENDS, 6, 2},
    {2, TC_SEND_ALL, 3, 2},
    {2, TC_SEND_CMUS_ONLY, 5, 2},
    {2, TC_RESYNCH_NEEDED, 1, 8},
    {3, TC_CONV_FAILED, 1, 6},
    {3, TC_PARTNER_ERROR, 1, 3},
    {3, TC_PROTOCOL_ERROR, 1, 5},
    {3, TC_SUB_FAILED, 1, 5},
    {3, TC_CMU_SENT, 2, 1},
    {3, TC_CMU_QUEUE_EMPTY, 4, 4},
    {4, TC_CONV_FAILED, 1, 6},
    {4, TC_PARTNER_ERROR, 1, 3},
    {4, TC_PROTOCOL_ERROR, 1, 5},
    {4, TC_SUB_FAILED, 1, 5},
    {4, TC_DMU_ENDED, 2, 1},
    {4, TC_DMU_SENT, 2, 1},
    {4, TC_NO_WORK, 1, 3},
    {5, TC_CONV_FAILED, 1, 6},
    {5, TC_PARTNER_ERROR, 1, 3},
    {5, TC_PROTOCOL_ERROR, 1, 5},
    {5, TC_SUB_FAILED, 1, 5},
    {5, TC_CMU_SENT, 2, 1},
    {5, TC_CMU_QUEUE_EMPTY, 1, 3},
    {6, TC_CONV_FAILED, 1, 6},
    {6, TC_PARTNER_ERROR, 1, 3},
    {6, TC_PROTOCOL_ERROR, 1, 5},
    {6, TC_SUB_FAILED, 1, 5},
    {6, TC_CMU_SENT, 2, 1},
    {6, TC_CMU_QUEUE_EMPTY, 1, 7},
};
void (*const kSendingActions[])(ts_tws*, fsm_step&) = {
    snd_send_check,
    snd_send_cmu,
    fsm_act_result<ts_tws, TC_TURN_AROUND>,
    snd_send_dist,
    fsm_act_result<ts_tws, TC_END_ABEND>,
    fsm_act_result<ts_tws, TC_END_FAILED>,
    fsm_act_result<ts_tws, TC_END_NORMAL>,
    fsm_act_result<ts_tws, TC_RESYNCH_NEEDED>,
};
const fsm_def<ts_tws> kSendingMachine{kSending, 6, kSendingRows, kSendingActions};

// ---------------------------------------------------------------- DS_SEND_RECEIVING

constexpr char kReceiving[] = "DS_SEND_RECEIVING";

void rcv_receive(ts_tws* ws, fsm_step& step) {
    // This input only moves the state and answers 0.
    (void)ts_conv_control(ws, TC_CC_RECEIVE);
    step.next_input = tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE);
}

// The unit names a distribution of its own; whatever secure-list entry an
// earlier unit's handling loaded is not this one's.
void rcv_parse(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    step.next_input = ts_parse_cmu(ws);
    t->cur_sl_id = TC_NO_ELEMENT;
    t->sl_entry_len = 0;
}

// The CRMU's MU_ID is tried once: another task working on it has the
// distribution in hand, and the report is skipped rather than waited for.
void rcv_crmu(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    tu_idle_detector(t, TC_RECEIVED);
    const bool terminate = ws->ts.crmu_terminate != 0;
    // These inputs only move the state and answer 0.
    (void)ts_conv_control(ws, terminate ? TC_PARTNER_ENDS : TC_CC_CRMU);
    if (terminate) {
        co_log2(ws, TS_MSG_PARTNER_ENDS, 0, 0, nullptr, "%s", tc_conn_name(t, t->conn));
        tu_hold_tx(t, t->conn, static_cast<uint16_t>(TC_HOLD_TYPE::NO_NEW_WORK));
    }
    const int32_t mu_id = t->mu_id;
    if (mu_id != 0 && tu_muid_lock(t, t->conn, t->dir, t->table_sema, mu_id, 0) != 0) {
        tc_trace(ws, TC_TRC_STATE, "ts_receiving", "CRMU ignored - lock in use : conn %hu dir %hu MU_ID %ld", t->conn,
                 t->dir, mu_id);
        step.next_input = TC_CRMU_DONE;
        return;
    }
    step.next_input = ts_crmu_handler(ws, TC_START);
    if (mu_id != 0) tu_muid_unlock(t, t->conn, t->dir, t->table_sema, mu_id);
}

// The REMU's MU_ID is waited for: the report must be acted on.
void rcv_remu(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    tu_idle_detector(t, TC_RECEIVED);
    const int32_t mu_id = t->mu_id;
    if (mu_id != 0) (void)tu_muid_lock(t, t->conn, t->dir, t->table_sema, mu_id, 1);  // Waiting, it returns only once it holds the lock
    step.next_input = ts_remu_handler(ws, TC_START);
    if (mu_id != 0) tu_muid_unlock(t, t->conn, t->dir, t->table_sema, mu_id);
}

void rcv_next_unit(ts_tws* ws, fsm_step& step) { step.next_input = tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE); }
void rcv_parse_snacr(ts_tws* ws, fsm_step& step) { step.next_input = ts_parse_snacr(ws); }

void rcv_stop_check(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    tu_chk_shutdown(t);
    const int16_t flag = tc_get_exit_flag(t->ctl);
    if (flag == kStopNow) {
        if (t->conn == TC_NO_CONN) tu_fatal(ws, "ts_receiving", kModule, __LINE__);
        co_log2(ws, TC_MSG_EXIT_FLAG_CONN, 0, 0, nullptr, "%s|%hu|%hd", tc_conn_name(t, t->conn), t->dir, flag);
        step.next_input = TC_STOP;
        return;
    }
    step.next_input = co_header(ws)->stop_request != 0 ? TC_STOP : TC_GO_ON;
}

void rcv_ramu_ignored(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    co_log2(ws, TS_MSG_RAMU_IGNORED, 0, 0, nullptr, "%s", tc_conn_name(t, t->conn));
    rcv_receive(ws, step);
}

void rcv_no_snacr(ts_tws* ws, TC_EVENT result, fsm_step& step) {
    tws* t = ts_common(ws);
    co_log2(ws, TS_MSG_NO_SNACR, 0, 0, nullptr, "%s|%ld", tc_conn_name(t, t->conn), t->mu_id);
    *step.result = result;
}
void rcv_turned_before_snacr(ts_tws* ws, fsm_step& step) { rcv_no_snacr(ws, TC_END_ABEND, step); }
void rcv_ended_before_snacr(ts_tws* ws, fsm_step& step) { rcv_no_snacr(ws, TC_END_FAILED, step); }

// States: 1 start; 2 receiving a unit; 3 a control MU was parsed; 4 a CRMU
// was handled; 5 a REMU was handled; 6 receiving the condition report that
// follows a REMU; 7 that report was parsed; 8 stop check done.
constexpr fsm_row kReceivingRows[] = {
    {1, TC_START, 8, 10},
    {2, TC_CONV_OK, 3, 2},
    {2, TC_CONV_FAILED, 1, 3},
    {2, TC_PARTNER_ERROR, 8, 10},
    {2, TC_PROTOCOL_ERROR, 1, 5},
    {2, TC_PARTNER_DEALLOC, 1, 3},
    {2, TC_TURN_AROUND, 1, 4},
    {3, TC_PARSE_ERROR, 1, 5},
    {3, TC_GOT_CRMU, 4, 6},
    {3, TC_GOT_REMU, 6, 8},
    {3, TC_GOT_RAMU, 2, 11},
    {4, TC_SUB_FAILED, 1, 5},
    {4, TC_CRMU_DONE, 8, 10},
    {5, TC_SUB_FAILED, 1, 5},
    {5, TC_REMU_DONE, 8, 10},
    {6, TC_CONV_OK, 7, 9},
    {6, TC_CONV_FAILED, 1, 3},
    {6, TC_PARTNER_ERROR, 8, 10},
    {6, TC_PROTOCOL_ERROR, 1, 5},
    {6, TC_PARTNER_DEALLOC, 1, 13},
    {6, TC_TURN_AROUND, 1, 12},
    {7, TC_PARSE_ERROR, 1, 5},
    {7, TC_SNACR_PARSED, 5, 7},
    {7, TC_SNACR_PENDING, 6, 8},
    {8, TC_GO_ON, 2, 1},
    {8, TC_STOP, 1, 5},
};
void (*const kReceivingActions[])(ts_tws*, fsm_step&) = {
    rcv_receive,
    rcv_parse,
    fsm_act_result<ts_tws, TC_END_FAILED>,
    fsm_act_result<ts_tws, TC_TURN_AROUND>,
    fsm_act_log_result<ts_tws, TC_END_ABEND>,
    rcv_crmu,
    rcv_remu,
    rcv_next_unit,
    rcv_parse_snacr,
    rcv_stop_check,
    rcv_ramu_ignored,
    rcv_turned_before_snacr,
    rcv_ended_before_snacr,
};
const fsm_def<ts_tws> kReceivingMachine{kReceiving, 8, kReceivingRows, kReceivingActions};

}  // namespace

// ---------------------------------------------------------------- interfaces

int32_t ts_parse_number(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    // Digits past what an int holds change nothing of the result's range.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value <= INT32_MAX) value = value * 10 + (*p - '0');
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(negative ? -value : value);
}

uint16_t ts_parse_conn_index(const char* text) {
    const int32_t value = ts_parse_number(text);
    if (value >= 0 && value <= 0xFFFF) return static_cast<uint16_t>(value);
    return TC_NO_CONN;
}

void ts_manager(ts_tws* ws, TC_EVENT input) {
    tc_scope fn(ws, "ts_manager");
    // The machine's last event ends the manager: nothing follows it.
    (void)fsm_run(ws, kManagerMachine, input);
}

TC_EVENT ts_sending(ts_tws* ws, TC_EVENT input) {
    tc_scope fn(ws, "ts_sending");
    return fn.ret(fsm_run(ws, kSendingMachine, input));
}

TC_EVENT ts_receiving(ts_tws* ws, TC_EVENT input) {
    tc_scope fn(ws, "ts_receiving");
    return fn.ret(fsm_run(ws, kReceivingMachine, input));
}

void ts_decr_task_count(ts_tws* ws) {
    tws* t = ts_common(ws);
    tc_scope fn(ws, "ts_decr_task_count");
    tc_give_task_count(t, t->start_mode == kRouterStart || ws->ts.conn_task_counted, TS_MSG_TASK_ENDED,
                       "Decremented total send task count, now is %hu", fn, kModule);
}

uint16_t ts_exit(void* w, uint32_t reason) {
    tc_scope fn(w, "ts_exit");
    tws* t = w ? ts_common(static_cast<ts_tws*>(w)) : nullptr;
    return fn.ret(tc_agent_exit(w, t, reason, TS_MSG_EXIT_REASON, fn));
}

int16_t moxts(void* w, const char*, int argc, char** argv) {
    auto* ws = static_cast<ts_tws*>(w);
    tws* t = ts_common(ws);
    tc_scope fn(ws, "moxts");
    tc_trace(ws, TC_TRC_FLOW, fn, "Need TWS size %u", static_cast<uint32_t>(sizeof(ts_tws)));
    t->conn = TC_NO_CONN;
    t->dir = kSend;
    ws->conv.tcp.conv_socket = TU_NO_SOCKET;
    ws->conv.tcp.listen_socket = TU_NO_SOCKET;
    ws->conv.tcp.conv_state = CONV_RESET;
    co_reg_exit(ws, ts_exit);

    ts_start st;
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking command line arguments");
    if (!read_command_line(ws, argc, argv, st, fn)) {
        co_log2(ws, TS_MSG_BAD_COMMAND, 0, 0, nullptr, "");
        std::fputs(TS_USAGE, stderr);
        fn.quit();
        return fn.ret(TS_RESULT_REFUSED, "return data = %d");
    }
    if (t->start_mode == kRouterStart && t->conn >= TC_MAX_CONNECTIONS) {
        co_log2(ws, TS_MSG_BAD_CONN_INDEX, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
    } else if (start_up(ws, st, fn)) {
        ts_manager(ws, t->start_mode == kRouterStart ? TC_START_ROUTER : TC_START_PARTNER);
        st.reject_pending = false;
        if (ws->ts.conv_counted) tc_give_conversation(t, fn, kModule);
        ts_decr_task_count(ws);
        st.result = TS_RESULT_DONE;
    }
    if (st.result != TS_RESULT_DONE) fn.quit();

    if (st.reject_pending) {
        tc_trace(ws, TC_TRC_FLOW, fn, "Rejecting conversation");
        tu_reject_conv(&ws->conv, st.reject_value);
    }
    if (st.token_held) {
        tc_trace(ws, TC_TRC_FLOW, fn, "Releasing free-token queue");
        tu_rel_free_q(t);
    }
    return fn.ret(st.result, "return data = %d");
}
