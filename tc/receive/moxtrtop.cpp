// zeltr's task body, conversation manager and exit routine.
#include "tc/receive/moxtrtop.h"

#include <cstring>

#include "cpic.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_fsm.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrrcv.h"
#include "tc/receive/tr_handlers.h"
#include "tc/tcpip/idle_detector.h"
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

// Counts never wrap: a count already 0 would otherwise read 65535 and refuse
// every later task of the node.
void count_down(uint16_t& count) {
    if (count > 0) --count;
}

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

bool find_segments(tr_tws* ws, const char* fn) {
    tws* t = tr_common(ws);
    t->ctl = static_cast<tc_control_segment*>(co_shmfind(ws, TC_CONTROL_SEGMENT));
    t->txlist = static_cast<tc_txlist_segment*>(co_shmfind(ws, TC_TXLIST_SEGMENT));
    t->muid_seg = static_cast<tc_muid_segment*>(co_shmfind(ws, TC_MUID_SEGMENT));
    t->cmuq_seg = static_cast<tc_cmuq_segment*>(co_shmfind(ws, TC_CMUQ_SEGMENT));
    // A control segment of another size is not the one this program knows.
    if (t->ctl && co_shmsize(ws, t->ctl) != tc_control_segment_size()) t->ctl = nullptr;
    if (t->ctl && t->txlist && t->muid_seg && t->cmuq_seg) return true;
    co_log2(ws, TR_MSG_NO_SEGMENTS, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
    tc_trace(ws, TC_TRC_FLOW, fn, "control seg = %p", static_cast<void*>(t->ctl));
    tc_trace(ws, TC_TRC_FLOW, fn, "tx list seg = %p", static_cast<void*>(t->txlist));
    tc_trace(ws, TC_TRC_FLOW, fn, "mu_id seg   = %p", static_cast<void*>(t->muid_seg));
    tc_trace(ws, TC_TRC_FLOW, fn, "cmuq seg    = %p", static_cast<void*>(t->cmuq_seg));
    return false;
}

bool open_queues(tr_tws* ws) {
    tws* t = tr_common(ws);
    const struct {
        const tc_secq_def& def;
        co_secq_handle* handle;
    } queues[] = {{TC_MUI_QUEUE, &t->mui_queue},
                  {TC_SEQ_QUEUE, &t->seq_queue},
                  {TC_RTQ_QUEUE, &t->rtq_queue},
                  {TC_HLD_QUEUE, &t->hld_queue}};
    for (const auto& q : queues)
        if (co_open_secq(ws, q.def.name, q.handle, TC_SECQ_COUNT, q.def.element_size, q.def.mode) != 0) {
            co_log2(ws, TR_MSG_NO_SECQ, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
            return false;
        }
    return true;
}

void open_semaphores(tr_tws* ws) {
    tws* t = tr_common(ws);
    const struct {
        const char* name;
        co_sema_handle* handle;
    } semas[] = {{TC_FRS_SEMA, &t->frs_sema}, {TC_SSS_SEMA, &t->sss_sema}, {TC_RCV_SEMA, &t->table_sema}};
    for (const auto& s : semas)
        if (co_open_sema4(ws, s.name, s.handle, 0, 1) != 0) tu_fatal(ws, "moxtr", kModule, __LINE__);
}

// The TC exit flag refuses every start while it is not 0.
bool exit_flag_clear(tr_tws* ws) {
    tws* t = tr_common(ws);
    const int16_t flag = tc_get_exit_flag(t->ctl);
    if (flag == 0) return true;
    if (t->conn != TC_NO_CONN)
        co_log2(ws, TR_MSG_EXIT_FLAG_CONN, 0, 0, nullptr, "%s|%hu|%hd", tc_conn_name(t, t->conn), t->dir, flag);
    else
        co_log2(ws, TR_MSG_EXIT_FLAG, 0, 0, nullptr, "%hd", flag);
    return false;
}

// The node's task limit, tested (and an attach counted) in one hold.
bool below_task_limit(tr_tws* ws, const char* fn) {
    tws* t = tr_common(ws);
    tc_sema_take(t, t->sss_sema, "moxtr", kModule);
    uint16_t& receive_total = t->ctl->task_total[kReceive];
    const uint32_t total = uint32_t{t->ctl->task_total[0]} + receive_total;
    if (total >= TC_MAX_TASKS) {
        tc_trace(ws, TC_TRC_LIMIT, fn, "Too many tasks already active");
        tc_sema_give(t, t->sss_sema, "moxtr", kModule);
        co_log2(ws, TR_MSG_TOO_MANY_TASKS, 0, 0, nullptr, "");
        return false;
    }
    if (t->start_mode == kAttachStart) {
        ++receive_total;
        tc_trace(ws, TC_TRC_DETAIL, fn, "Incremented total recv task count, now %hu", receive_total);
    }
    tc_sema_give(t, t->sss_sema, "moxtr", kModule);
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
    if (!find_segments(ws, fn)) return false;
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
    if (!open_queues(ws)) return false;
    tc_trace(ws, TC_TRC_FLOW, fn, "Opening semaphores");
    open_semaphores(ws);

    // From here a refused router start gives the router's counts back.
    tc_trace(ws, TC_TRC_FLOW, fn, "Getting free-token queue");
    if (tu_get_free_q(t) != 0) {
        co_log2(ws, TR_MSG_NO_TOKEN, 0, 0, nullptr, "%hu|%hu", t->start_mode, t->conn);
        if (router) tr_decr_task_count(ws);
        return false;
    }
    st.token_held = true;
    tc_trace(ws, TC_TRC_FLOW, fn, "Initialising General Server");
    if (gs_initiate_svr(ws, &t->gs_handle) != 0) {
        if (router) tr_decr_task_count(ws);
        return false;
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking shutdown flag");
    if (tc_get_shutdown(t->ctl) != 0) {
        leave_for_shutdown(ws, st);
        return false;
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking TC exit flag");
    if (!exit_flag_clear(ws)) {
        st.reject_value = 1;
        if (router) tr_decr_task_count(ws);
        return false;
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking total task count");
    if (!below_task_limit(ws, fn)) {
        st.reject_value = 1;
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
    tws* t = tr_common(ws);
    tc_sema_take(t, t->table_sema, "tr_manager", kModule);
    tc_conn_counts& counts = conn_entry(ws).counts[kReceive];
    if (count_task) {
        ++counts.tasks;
        ws->tr.task_counted = 1;
    }
    ++counts.conversations;
    ws->tr.conv_counted = 1;
    if (count_task)
        co_log2(ws, TR_MSG_TASK_STARTED, 0, 0, nullptr, "%hu|%s|%hu", t->start_mode, tc_conn_name(t, t->conn),
                counts.tasks);
    tc_sema_give(t, t->table_sema, "tr_manager", kModule);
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
    if (t->start_mode == kRouterStart || ws->tr.task_counted) {
        tc_sema_take(t, t->table_sema, fn, kModule);
        tc_trace(ws, TC_TRC_DETAIL, fn, "Decrementing task count");
        uint16_t& tasks = conn_entry(ws).counts[kReceive].tasks;
        count_down(tasks);
        co_log2(ws, TR_MSG_TASK_ENDED, 0, 0, nullptr, "%hu|%s|%hu", t->start_mode, tc_conn_name(t, t->conn), tasks);
        tc_sema_give(t, t->table_sema, fn, kModule);
    }
    tc_sema_take(t, t->sss_sema, fn, kModule);
    uint16_t& total = t->ctl->task_total[kReceive];
    count_down(total);
    tc_trace(ws, TC_TRC_DETAIL, fn, "Decremented total rcv task count, now is %hu", total);
    tc_sema_give(t, t->sss_sema, fn, kModule);
}

uint16_t tr_exit(void* w, uint32_t reason) {
    tc_scope fn(w, "tr_exit");
    tc_trace(w, TC_TRC_FAIL, fn, "entering tr_exit with tws = %p and reason = %lu", w, reason);
    if (reason == 0) return fn.ret(uint16_t{0});
    auto* ws = static_cast<tr_tws*>(w);
    if (ws && tr_common(ws)->ctl) tc_set_shutdown(tr_common(ws)->ctl, 1);
    // An interrupt or a termination request is an ordinary way to stop.
    if (ws && reason != 2 && reason != 15)
        co_log2(ws, TR_MSG_EXIT_REASON, 0, 0, nullptr, "%hd", static_cast<int16_t>(reason));
    return fn.ret(uint16_t{0});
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
        tr_manager(ws, t->start_mode == kRouterStart ? TC_START_ROUTER : TC_START_PARTNER);
        st.reject_pending = false;
        if (ws->tr.conv_counted) {
            tc_sema_take(t, t->table_sema, fn, kModule);
            uint16_t& conversations = conn_entry(ws).counts[kReceive].conversations;
            count_down(conversations);
            tc_trace(ws, TC_TRC_DETAIL, fn, "Decremented conversation count, now %hu", conversations);
            tc_sema_give(t, t->table_sema, fn, kModule);
        }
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
