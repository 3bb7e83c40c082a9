// Start-up, counting and exit steps shared by both transmission agents.
#include "tc/common/moxtucm2_start.h"

#include <cstring>

#include "tc/common/moxtucm2_holders.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/segments_after_boot.h"
#include "tc/common/segments_of_other_size.h"
#include "zel_cause.h"
#include "zelfs.h"

// Attaches all four segments, then refuses those of another size, and only then lets the rebuild
// after a reboot work on them. On false the pointers found stay set, except the control segment's
// after a size refusal.
bool tc_find_segments(tws* ws, uint32_t msg, bool dir_insert, const char* fn) {
    ws->ctl = static_cast<tc_control_segment*>(co_shmfind(ws, TC_CONTROL_SEGMENT));
    ws->txlist = static_cast<tc_txlist_segment*>(co_shmfind(ws, TC_TXLIST_SEGMENT));
    ws->muid_seg = static_cast<tc_muid_segment*>(co_shmfind(ws, TC_MUID_SEGMENT));
    ws->cmuq_seg = static_cast<tc_cmuq_segment*>(co_shmfind(ws, TC_CMUQ_SEGMENT));
    // A segment of another size (made by another build) is not one this
    // program knows: it is refused with the command that makes it again.
    if (ws->ctl && ws->txlist && ws->muid_seg && ws->cmuq_seg)
        if (const std::string other = tc_mapped_segments_of_other_size(ws); !other.empty()) {
            // Noted before the message below is logged, so that the cause stands on that line.
            zelco::note_cause_text(other);
            // Makes the next test fail, which leads to the common refusal below. Later steps that
            // test ws->ctl, such as the setting of the shutdown flag, then leave the refused
            // segment alone.
            ws->ctl = nullptr;
        }
    if (ws->ctl && ws->txlist && ws->muid_seg && ws->cmuq_seg) {
        // After a reboot they are built again from the records first; what
        // keeps that from happening keeps the queues from opening next.
        if (const std::string err = tc_segments_after_boot(ws); !err.empty())
            tc_trace(ws, TC_TRC_FLOW, fn, "segments not built after the reboot: %s", err.c_str());
        return true;
    }
    if (dir_insert)
        co_log2(ws, msg, 0, 0, nullptr, "%hu|%hu|%hu", ws->start_mode, ws->conn, ws->dir);
    else
        co_log2(ws, msg, 0, 0, nullptr, "%hu|%hu", ws->start_mode, ws->conn);
    tc_trace(ws, TC_TRC_FLOW, fn, "control seg = %p", static_cast<void*>(ws->ctl));
    tc_trace(ws, TC_TRC_FLOW, fn, "tx list seg = %p", static_cast<void*>(ws->txlist));
    tc_trace(ws, TC_TRC_FLOW, fn, "mu_id seg   = %p", static_cast<void*>(ws->muid_seg));
    tc_trace(ws, TC_TRC_FLOW, fn, "cmuq seg    = %p", static_cast<void*>(ws->cmuq_seg));
    return false;
}

// The caller's order decides when each queue is opened; the table below only finds the workspace
// handle that belongs to a name. Queues already open when a later step fails are not closed here.
bool tc_open_secqs(tws* ws, const tc_secq_def* const (&order)[4]) {
    const struct {
        const char* name;
        co_secq_handle* handle;
    } handles[] = {{TC_MUI_QUEUE.name, &ws->mui_queue},
                   {TC_SEQ_QUEUE.name, &ws->seq_queue},
                   {TC_HLD_QUEUE.name, &ws->hld_queue},
                   {TC_RTQ_QUEUE.name, &ws->rtq_queue}};
    for (const tc_secq_def* def : order) {
        co_secq_handle* handle = nullptr;
        for (const auto& h : handles)
            if (std::strcmp(h.name, def->name) == 0) handle = h.handle;
        // A definition whose name is not in the table has no handle and is refused like a queue
        // that fails to open.
        if (!handle || co_open_secq(ws, def->name, handle, TC_SECQ_COUNT, def->element_size, def->mode) != 0)
            return false;
        // Runs as soon as the sequence queue is open, before any queue that follows it in the
        // caller's order; a failure stops the start here.
        if (handle == &ws->seq_queue && tc_sl_move_deaths(ws) != 0) return false;
    }
    // Records older than the segments are refused as queues that cannot be
    // opened, with the cause on the refusal's line.
    if (const std::string older = tc_records_older(ws); !older.empty()) {
        zelco::note_cause_text(older);
        return false;
    }
    return true;
}

// The table semaphore's name comes from the caller, as it differs by direction; the other two are
// the same for both agents. There is no result to test, since a failure does not return.
void tc_open_semas(tws* ws, const char* table_sema, const char* fn, const char* module) {
    const struct {
        const char* name;
        co_sema_handle* handle;
    } semas[] = {{TC_FRS_SEMA, &ws->frs_sema}, {TC_SSS_SEMA, &ws->sss_sema}, {table_sema, &ws->table_sema}};
    for (const auto& s : semas)
        if (co_open_sema4(ws, s.name, s.handle, 0, 1) != 0) tu_fatal(ws, fn, module, __LINE__);
}

// Stops at the first refusal, and the result tells the caller how far the start got. The task
// limit comes last because it may raise a count: no later check can then refuse a start that has
// already counted itself.
TC_START_CHECK tc_start_checks(tws* ws, uint32_t no_token_msg, const char* raised_trace, bool* token_held,
                               const char* fn, const char* module) {
    // The counts the router raised for this task live with the task from
    // here, and every way out of it gives them back: a router killed
    // meanwhile leaves nothing counted for nobody.
    if (ws->start_mode == static_cast<uint16_t>(START_MODE::ROUTER)) {
        tc_sema_take(ws, ws->sss_sema, fn, module);
        tc_count_adopt_router(ws, ws->conn, ws->dir);
        tc_sema_give(ws, ws->sss_sema, fn, module);
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "Getting free-token queue");
    // On a refusal *token_held is not written, so the caller sets it to false beforehand. From the
    // next step on, every refusal leaves a claimed token for the caller to release.
    if (tu_get_free_q(ws) != 0) {
        co_log2(ws, no_token_msg, 0, 0, nullptr, "%hu|%hu", ws->start_mode, ws->conn);
        return TC_START_CHECK::NO_TOKEN;
    }
    *token_held = true;
    tc_trace(ws, TC_TRC_FLOW, fn, "Initialising General Server");
    if (gs_initiate_svr(ws, &ws->gs_handle) != 0) return TC_START_CHECK::NO_FILE_SERVER;
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking shutdown flag");
    if (tc_get_shutdown(ws->ctl) != 0) return TC_START_CHECK::SHUTDOWN;
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking TC exit flag");
    if (!tc_exit_flag_clear(ws)) return TC_START_CHECK::EXIT_FLAG;
    tc_trace(ws, TC_TRC_FLOW, fn, "Checking total task count");
    // A task started by the router was counted by it and took those counts over above; counting
    // itself here would count it twice.
    const bool count_self = ws->start_mode == static_cast<uint16_t>(START_MODE::LISTENER);
    if (!tc_below_task_limit(ws, count_self, raised_trace, fn, module)) return TC_START_CHECK::TASK_LIMIT;
    return TC_START_CHECK::PASSED;
}

// Only reads and logs: the flag stays as it is, and giving back what the task holds is left to the
// caller.
bool tc_exit_flag_clear(tws* ws) {
    const int16_t flag = tc_get_exit_flag(ws->ctl);
    if (flag == 0) return true;
    // Without a bound connection there is no name or direction to report, so the shorter message
    // is used.
    if (ws->conn == TC_NO_CONN)
        co_log2(ws, TC_MSG_EXIT_FLAG, 0, 0, nullptr, "%hd", flag);
    else
        co_log2(ws, TC_MSG_EXIT_FLAG_CONN, 0, 0, nullptr, "%s|%hu|%hd", tc_conn_name(ws, ws->conn), ws->dir, flag);
    return false;
}

// Works in up to two separate holds: the totals under MOXNGSSS, then, only if dead tasks were
// found, the connection counts under the table semaphore. The second step runs on both ways out.
bool tc_below_task_limit(tws* ws, bool count_self, const char* raised_trace, const char* fn, const char* module) {
    tc_sema_take(ws, ws->sss_sema, fn, module);
    // Adds both directions, as the limit is for the node, and reads the counts afresh at each
    // call, so the test below sees what was given back.
    const auto total = [ws] { return uint32_t{ws->ctl->task_total[0]} + ws->ctl->task_total[1]; };
    // Tasks that ended without giving back their counts hold no room; their
    // connection counts of this direction go back too, once this semaphore
    // is given back.
    const bool gave_back =
        total() >= TC_MAX_TASKS && tc_count_give_back_dead(ws, TC_DIRECTIONS, TC_HELD_TOTAL) > 0;
    if (gave_back) tc_trace(ws, TC_TRC_LIMIT, fn, "Counts of ended tasks given back, now %lu", total());
    // Called only after MOXNGSSS has been given back, so this function never holds both semaphores
    // at once. It covers ws->dir alone, the direction whose table semaphore this task opened.
    const auto give_back_connection_counts = [&] {
        if (!gave_back) return;
        tc_sema_take(ws, ws->table_sema, fn, module);
        (void)tc_count_give_back_dead(ws, ws->dir, TC_HELD_TASK | TC_HELD_CONVERSATION);
        tc_sema_give(ws, ws->table_sema, fn, module);
    };
    if (total() >= TC_MAX_TASKS) {
        tc_trace(ws, TC_TRC_LIMIT, fn, "Too many tasks already active");
        // Both figures are taken within the same hold, so the message compares numbers of one
        // moment; the logging itself waits until the semaphore is free.
        const uint32_t unheld = tc_count_unheld(ws, TC_NO_CONN, 0, TC_HELD_TOTAL) +
                                tc_count_unheld(ws, TC_NO_CONN, 1, TC_HELD_TOTAL);
        const uint32_t counted = total();
        tc_sema_give(ws, ws->sss_sema, fn, module);
        co_log2(ws, TC_MSG_TOO_MANY_TASKS, 0, 0, nullptr, "");
        if (unheld > 0) co_log2(ws, TC_MSG_TASKS_UNHELD, 0, 0, nullptr, "%lu|%lu", unheld, counted);
        give_back_connection_counts();
        return false;
    }
    // Raised before the semaphore is given back: with one place left, the first of two starting
    // tasks fills it and the second finds the limit reached.
    if (count_self) {
        tc_count_raise(ws, ws->conn, ws->dir, TC_HELD_TOTAL);
        // raised_trace is itself the format, so the caller's text must take exactly this one
        // count.
        tc_trace(ws, TC_TRC_DETAIL, fn, raised_trace, ws->ctl->task_total[ws->dir]);
    }
    tc_sema_give(ws, ws->sss_sema, fn, module);
    give_back_connection_counts();
    return true;
}

// The two flags are set only after the counts are raised and are never cleared here, so the caller
// can tell from them what it has to give back at its end.
void tc_count_conversation(tws* ws, bool count_task, uint16_t& task_counted, uint16_t& conv_counted,
                           uint32_t started_msg, const char* fn, const char* module) {
    tc_sema_take(ws, ws->table_sema, fn, module);
    // A reference, not a copy: the task count logged below is the one after the raise, read while
    // the semaphore still keeps others from changing it.
    tc_conn_counts& counts = tc_conn_entry(ws, ws->conn, fn, module).counts[ws->dir];
    // One call raises everything this task takes on: the conversation always, the task as well
    // only when count_task is set.
    tc_count_raise(ws, ws->conn, ws->dir,
                   static_cast<uint16_t>(TC_HELD_CONVERSATION | (count_task ? TC_HELD_TASK : 0)));
    if (count_task) task_counted = 1;
    conv_counted = 1;
    if (count_task)
        co_log2(ws, started_msg, 0, 0, nullptr, "%hu|%s|%hu", ws->start_mode, tc_conn_name(ws, ws->conn),
                counts.tasks);
    tc_sema_give(ws, ws->table_sema, fn, module);
}

// Lowers the conversation alone; the task's own count stays until tc_give_task_count.
void tc_give_conversation(tws* ws, const char* fn, const char* module) {
    tc_sema_take(ws, ws->table_sema, fn, module);
    // Bound by reference before the count is lowered, so the trace shows the new value.
    const uint16_t& conversations = tc_conn_entry(ws, ws->conn, fn, module).counts[ws->dir].conversations;
    tc_count_lower(ws, ws->conn, ws->dir, TC_HELD_CONVERSATION);
    tc_trace(ws, TC_TRC_DETAIL, fn, "Decremented conversation count, now %hu", conversations);
    tc_sema_give(ws, ws->table_sema, fn, module);
}

// Undoes the counts in two holds, one after the other and never nested: the connection's task
// count under the table semaphore, then the direction's total under MOXNGSSS.
void tc_give_task_count(tws* ws, bool conn_counted, uint32_t ended_msg, const char* total_trace, const char* fn,
                        const char* module) {
    // A task that ends before it was counted in its connection passes false here and gives back
    // only the total.
    if (conn_counted) {
        tc_sema_take(ws, ws->table_sema, fn, module);
        tc_trace(ws, TC_TRC_FLOW, fn, "Decrementing task count");
        const uint16_t& tasks = tc_conn_entry(ws, ws->conn, fn, module).counts[ws->dir].tasks;
        tc_count_lower(ws, ws->conn, ws->dir, TC_HELD_TASK);
        co_log2(ws, ended_msg, 0, 0, nullptr, "%hu|%s|%hu", ws->start_mode, tc_conn_name(ws, ws->conn), tasks);
        tc_sema_give(ws, ws->table_sema, fn, module);
    }
    // Not conditional: the caller must hold a unit of the total, raised by itself at the limit
    // check or taken over from the router.
    tc_sema_take(ws, ws->sss_sema, fn, module);
    const uint16_t& total = ws->ctl->task_total[ws->dir];
    tc_count_lower(ws, ws->conn, ws->dir, TC_HELD_TOTAL);
    tc_trace(ws, TC_TRC_DETAIL, fn, total_trace, total);
    tc_sema_give(ws, ws->sss_sema, fn, module);
}

// Always returns 0. Reason 0 is only traced; 15 sets the shutdown flag without a message; 11 sets
// the flag and logs 11.
uint16_t tc_agent_exit(void* ws, tws* common, uint32_t reason, uint32_t msg, const char* fn) {
    tc_trace(ws, TC_TRC_FAIL, fn, "entering %s with tws = %p and reason = %lu", fn, ws, reason);
    if (reason == 0) return 0;
    // The routine may run before the workspace or the control segment exists; there is then no
    // flag to set, but the reason is still logged.
    if (common && common->ctl) tc_set_shutdown(common->ctl, 1);
    // An interrupt or a termination request is an ordinary way to stop.
    if (reason != 2 && reason != 15) co_log2(ws, msg, 0, 0, nullptr, "%hd", static_cast<int16_t>(reason));
    return 0;
}
