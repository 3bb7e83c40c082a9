// zeltr's task body, conversation manager and exit routine.
#include "tc/receive/moxtrtop.h"

#include <cstring>

#include "cpic.h"
#include "tc/common/idle_detector.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_start.h"
#include "tc/common/tc_fsm.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrrcv.h"
#include "tc/receive/tr_handlers.h"
#include "zelfs.h"

namespace {

constexpr char kModule[] = "ng\\moxtrtop";
constexpr char kManager[] = "DS_RCV_MANAGER";
constexpr uint16_t kManagerStates = 8;
constexpr uint16_t kReceive = static_cast<uint16_t>(TC_DIRECTION::RECEIVE);
constexpr uint16_t kRouterStart = static_cast<uint16_t>(START_MODE::ROUTER);
constexpr uint16_t kAttachStart = static_cast<uint16_t>(START_MODE::LISTENER);

// The start-up's own state, read on the way out.
struct tr_start {
    int16_t result = TR_RESULT_REFUSED;
    bool reject_pending = true;   // an attach until the manager has run
    uint16_t reject_value = 0;    // 1 after a refusal by the exit flag or the task limit
    bool token_held = false;
};

tc_connection_entry& conn_entry(tr_tws* ws) {
    return tc_conn_entry(tr_common(ws), tr_common(ws)->conn, "moxtr", kModule);
}

// ---------------------------------------------------------------- start-up steps

// The four buffers, in their order; false when one cannot be had.
bool alloc_buffers(tr_tws* ws) {
    tws* t = tr_common(ws);
    const struct {
        uint8_t** at;
        uint32_t size;
        const char* tag;
    } buffers[] = {{&t->data_buffer, TC_DATA_BUFFER_SIZE, TC_DATA_BUFFER_TAG},
                   {&t->sl_entry_buf, TC_SL_ENTRY_BUFFER_SIZE, TC_SL_ENTRY_BUFFER_TAG},
                   {&t->snacr_buf, TC_SNACR_BUFFER_SIZE, TC_SNACR_BUFFER_TAG},
                   {&ws->tr.header_area, TR_HEADER_AREA_SIZE, TR_HEADER_AREA_TAG}};
    for (const auto& b : buffers) {
        *b.at = static_cast<uint8_t*>(co_malloc(ws, b.size, 1, b.tag));
        if (!*b.at) return false;
    }
    return true;
}

// The node's transmission tasks are ending: the task ends at once, as every
// task that finds the flag set does, but gives back first what it took for
// this start (the router's counts, the attach, the token), since no task
// reads them again once it is gone.
// Should the flag have been cleared meanwhile, the start is refused.
void leave_for_shutdown(tr_tws* ws, tr_start& st) {
    tws* t = tr_common(ws);
    if (t->start_mode == kRouterStart) tr_decr_task_count(ws);
    if (st.reject_pending) tu_reject_conv(ws, 1);
    st.reject_pending = false;
    if (st.token_held) tu_rel_free_q(t);
    st.token_held = false;
    tu_chk_shutdown(t);
}

// Steps of the start-up up to the manager; false refuses the start.
bool start_up(tr_tws* ws, int argc, char** argv, tr_start& st, const char* fn) {
    tws* t = tr_common(ws);
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking command line arguments");
    if (argc == 3 && argv[1] && std::strcmp(argv[1], TR_ROUTER_KEYWORD) == 0) {
        tc_trace(ws, TC_TRC_FLOW, fn, "Started by Router");
        t->start_mode = kRouterStart;
        st.reject_pending = false;
        t->conn = tr_parse_conn_index(argv[2]);
        if (t->conn >= TC_MAX_CONNECTIONS) {
            co_log2(ws, TR_MSG_BAD_CONN_INDEX, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
            return false;
        }
    } else {
        tc_trace(ws, TC_TRC_FLOW, fn, "Started by LU6.2");
        t->start_mode = kAttachStart;
    }
    const bool router = t->start_mode == kRouterStart;

    t->muid_index = t->tx_index = t->cmuq_index = TC_NO_ENTRY;
    t->cur_sl_id = TC_NO_ELEMENT;
    t->idle_state = 1;
    ws->tr.pending_rcv_event = TC_CONV_OK;

    tc_trace(ws, TC_TRC_FLOW, fn, "Getting task workspace extensions");
    if (!alloc_buffers(ws)) {
        co_log2(ws, TR_MSG_NO_MEMORY, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
        return false;
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Getting access to shared memory");
    if (!tc_find_segments(t, TR_MSG_NO_SEGMENTS, false, fn)) return false;
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking control segment");
    if (tc_get_ready(t->ctl) == 0) {
        co_log2(ws, TR_MSG_NO_SEGMENTS, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
        return false;
    }
    if (router) {
        tc_trace(ws, TC_TRC_FLOW, fn, "Checking connection id");
        if (t->conn >= t->ctl->conn_count || t->ctl->conn[t->conn].conn_type != static_cast<uint8_t>(CONN_TYPE::LU62)) {
            co_log2(ws, TR_MSG_NOT_LU62, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
            return false;
        }
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Opening secure queues");
    if (!tc_open_secqs(t, {&TC_MUI_QUEUE, &TC_SEQ_QUEUE, &TC_RTQ_QUEUE, &TC_HLD_QUEUE})) {
        co_log2(ws, TR_MSG_NO_SECQ, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
        return false;
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Opening semaphores");
    tc_open_semas(t, TC_RCV_SEMA, "moxtr", kModule);

    // A refused router start gives the router's counts back from here.
    const TC_START_CHECK check = tc_start_checks(t, TR_MSG_NO_TOKEN, "Incremented total recv task count, now %hu", &st.token_held, "moxtr", kModule);
    if (check == TC_START_CHECK::SHUTDOWN) {
        leave_for_shutdown(ws, st);
        return false;
    }
    if (check != TC_START_CHECK::PASSED) {
        st.reject_value = check == TC_START_CHECK::EXIT_FLAG || check == TC_START_CHECK::TASK_LIMIT ? 1 : 0;
        if (router) tr_decr_task_count(ws);
        return false;
    }
    if (router)
        co_log2(ws, TR_MSG_TASK_STARTED, 0, 0, nullptr, "%hu|%s|%hu", t->start_mode, tc_conn_name(t, t->conn),
                conn_entry(ws).counts[kReceive].tasks);
    return true;
}

// ---------------------------------------------------------------- DS_RCV_MANAGER

// Counts the conversation just allocated or accepted in the connection
// entry, and for an attach the task too (the router counted its own).
void count_conversation(tr_tws* ws, bool count_task) {
    tc_count_conversation(tr_common(ws), count_task, ws->tr.task_counted, ws->tr.conv_counted, TR_MSG_TASK_STARTED,
                          "tr_manager", kModule);
}

void act_allocate(tr_tws* ws, fsm_step& step) {
    tc_trace(ws, TC_TRC_DETAIL, kManager, "Allocating conversation");
    step.next_input = tu_allocate_conv(ws);
    if (step.next_input == TC_CONV_OK) count_conversation(ws, false);
}

void act_accept(tr_tws* ws, fsm_step& step) {
    tc_trace(ws, TC_TRC_DETAIL, kManager, "Accepting conversation");
    step.next_input = tu_accept_conv(ws);
    if (step.next_input == TC_CONV_OK) count_conversation(ws, true);
}

// A receive turn can end right after a record that brought an indication
// with it (an error report for that unit waits, or receiving is over), so
// the indication may still be pending here. The send right held back is
// this turn's: it is taken, since the send manager refuses to run while an
// event is pending. After the partner's deallocation there is nothing to
// send on: the conversation is over, and what is queued stays queued.
void act_send_turn(tr_tws* ws, fsm_step& step) {
    tc_trace(ws, TC_TRC_STATE, kManager, "send state entered : conn %hu", tr_common(ws)->conn);
    if (ws->tr.pending_rcv_event == TC_PARTNER_DEALLOC) {
        tc_trace(ws, TC_TRC_STATE, kManager, "pending receive event is DEALLOC_NORMAL - send turn omitted");
        step.next_input = TC_END_FAILED;
        return;
    }
    if (ws->tr.pending_rcv_event == TC_TURN_AROUND) {
        tc_trace(ws, TC_TRC_STATE, kManager, "pending receive event is CHANGE_DIRN - send right taken");
        ws->tr.pending_rcv_event = TC_CONV_OK;
    }
    step.next_input = tr_sending(ws, TC_SEND_CMUS);
}

void act_fail_abend(tr_tws* ws, fsm_step& step) {
    fsm_log_action_error(ws, step);
    step.next_input = tu_dealloc_conv(ws, TC_END_ABEND);
}

void act_fail_end(tr_tws* ws, fsm_step& step) { fsm_log_action_error(ws, step); }
void act_conv_gone(tr_tws*, fsm_step& step) { step.next_input = TC_CONV_OK; }
void act_dealloc_abend(tr_tws* ws, fsm_step& step) { step.next_input = tu_dealloc_conv(ws, TC_END_ABEND); }
void act_idle_check(tr_tws* ws, fsm_step& step) { step.next_input = tu_idle_detector(tr_common(ws), TC_TURN_AROUND); }
void act_dealloc_normal(tr_tws* ws, fsm_step& step) { step.next_input = tu_dealloc_conv(ws, TC_END_NORMAL); }

void act_receive_turn(tr_tws* ws, fsm_step& step) {
    tc_trace(ws, TC_TRC_STATE, kManager, "receive state entered : conn %hu", tr_common(ws)->conn);
    step.next_input = tr_receiving(ws, TC_START);
}

constexpr fsm_row kManagerRows[] = {
    {1, TC_START_ROUTER, 2, 1},
    {1, TC_START_PARTNER, 8, 2},
    // allocate done
    {2, TC_CONV_OK, 4, 3},
    {2, TC_ALLOC_FAILED, 1, 5},
    {2, TC_END_ABEND, 7, 4},
    // receive turn done
    {3, TC_END_ABEND, 7, 7},
    {3, TC_END_FAILED, 7, 6},
    {3, TC_TURN_AROUND, 4, 3},
    {3, TC_RCV_END_AFTER_SEND, 6, 3},
    // send turn done
    {4, TC_END_ABEND, 7, 7},
    {4, TC_END_FAILED, 7, 6},
    {4, TC_END_NORMAL, 7, 9},
    {4, TC_TURN_AROUND, 5, 8},
    // idle check done
    {5, TC_END_NORMAL, 7, 9},
    {5, TC_TURN_AROUND, 3, 10},
    // last send turn done. A send turn that failed (the partner's error
    // among the causes) leaves this side without the send right, where a
    // normal deallocation is refused: it ends abnormally.
    {6, TC_END_ABEND, 7, 7},
    {6, TC_END_FAILED, 7, 6},
    {6, TC_END_NORMAL, 7, 9},
    {6, TC_TURN_AROUND, 7, 9},
    // deallocated
    {7, TC_CONV_OK, 1, FSM_NO_ACTION},
    // accept done
    {8, TC_CONV_OK, 3, 10},
    {8, TC_END_ABEND, 7, 7},
    {8, TC_ACCEPT_FAILED, 1, FSM_NO_ACTION},
};
void (*const kManagerActions[])(tr_tws*, fsm_step&) = {
    act_allocate,      act_accept,     act_send_turn,      act_fail_abend,    act_fail_end,
    act_conv_gone,     act_dealloc_abend, act_idle_check,  act_dealloc_normal, act_receive_turn,
};
const fsm_def<tr_tws> kManagerMachine{kManager, kManagerStates, kManagerRows, kManagerActions};

}  // namespace

uint16_t tr_parse_conn_index(const char* text) {
    if (!text || !*text) return TC_NO_CONN;
    uint32_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return TC_NO_CONN;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > 0xFFFF) return TC_NO_CONN;
    }
    return static_cast<uint16_t>(value);
}

TC_EVENT tr_manager(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kManagerMachine, input); }

void tr_decr_task_count(tr_tws* ws) {
    tws* t = tr_common(ws);
    tc_scope fn(ws, "tr_decr_task_count");
    tc_give_task_count(t, t->start_mode == kRouterStart || ws->tr.task_counted, TR_MSG_TASK_ENDED,
                       "Decremented total rcv task count, now is %hu", fn, kModule);
}

uint16_t tr_exit(void* w, uint32_t reason) {
    tc_scope fn(w, "tr_exit");
    tws* t = w ? tr_common(static_cast<tr_tws*>(w)) : nullptr;
    return fn.ret(tc_agent_exit(w, t, reason, TR_MSG_EXIT_REASON, fn));
}

int16_t moxtr(void* w, const char*, int argc, char** argv) {
    auto* ws = static_cast<tr_tws*>(w);
    tws* t = tr_common(ws);
    tc_scope fn(ws, "moxtr");
    tc_trace(ws, TC_TRC_FLOW, fn, "TC Receive started");

    WCPICDATA cpic_data{};
    const int32_t startup_rc = WinCPICStartup(1, &cpic_data);
    if (startup_rc != 0) {
        co_log2(ws, TU_CPIC_MSG_CALL_FAILED, 0, 0, nullptr, "%s|%s|%s", "WinCPICStartup", tu_cpic_rc(ws, startup_rc),
                "");
        fn.quit();
        return fn.ret(TR_RESULT_REFUSED, "return data = %d");
    }

    tr_start st;
    t->conn = TC_NO_CONN;
    t->dir = kReceive;
    co_reg_exit(ws, tr_exit);

    if (start_up(ws, argc, argv, st, fn)) {
        // The manager's result is not used: it has done all.
        (void)tr_manager(ws, t->start_mode == kRouterStart ? TC_START_ROUTER : TC_START_PARTNER);
        st.reject_pending = false;
        if (ws->tr.conv_counted) tc_give_conversation(t, fn, kModule);
        tr_decr_task_count(ws);
        st.result = TR_RESULT_DONE;
    } else {
        fn.quit();
    }

    if (st.reject_pending) {
        tc_trace(ws, TC_TRC_FLOW, fn, "Rejecting conversation");
        tu_reject_conv(ws, st.reject_value);
    }
    if (st.token_held) {
        tc_trace(ws, TC_TRC_FLOW, fn, "Releasing free-token queue");
        tu_rel_free_q(t);
    }
    return fn.ret(st.result, "return data = %d");
}
