// The recovery's part for token slots and counts: a dead task's token slot
// freed, the counts the router raised for it given back, and a node where no
// task lives set to none; the node check's notes on counts no task holds.
#include <cstdint>
#include <string>
#include <vector>

#include "admin/recover_parts.h"
#include "tc/common/moxtucm2_holders.h"
#include "tc/common/moxtucm2_services.h"

namespace zelnode {
namespace recovery {

std::string free_dead_slots(const std::string& node, tws* ws, pid_t claimer, slots_freed& out,
                            std::vector<std::string>& done) {
    if (co_req_sema4(ws, ws->sss_sema, 0) != 0) return std::string("semaphore ") + TC_SSS_SEMA + " cannot be taken";
    for (unsigned n = 0; n < TC_TOKEN_SLOTS; ++n) {
        tc_token_slot& slot = ws->ctl->token[n];
        if (!slot.in_use) continue;
        std::string why;
        const token_holder h = probe_token_slot(node, n, why);
        if (h != token_holder::dead) {
            // A slot that cannot be probed counts as live: freeing it could
            // hand a live task's token to a second one.
            ++out.live;
            continue;
        }
        // Where the holdings say what each task counted, no slot is needed
        // to judge counts by: every dead task's slot goes, and only this
        // service's own task's tells how that task ended.
        const bool own = claimer == 0 || token_slot_claimer(node, n) == claimer;
        if (!own && !tc_holdings_kept(ws)) continue;
        slot.in_use = 0;   // its connection word stays, as when a task gives it back
        if (own) ++out.total;
        done.push_back(text("token slot %u of an ended task freed", n));
    }
    // Releasing a semaphore held: a failure leaves nothing to undo.
    (void)co_clear_sema4(ws, ws->sss_sema);
    return {};
}

// Whether a live task may hold a token for the connection now (bound to it,
// or not yet bound, as a listener's task is until it accepts). A task claims
// its token before it takes work, and takes work under the table semaphore:
// judged under that semaphore, no live token means no task of the
// connection holds a taken entry. Counts alone cannot tell: a recount may
// have zeroed those of a router start that was just starting. TC_NO_CONN
// asks about every connection.
bool live_token_for(const std::string& node, tws* ws, uint16_t conn) {
    for (unsigned n = 0; n < TC_TOKEN_SLOTS; ++n) {
        const tc_token_slot& slot = ws->ctl->token[n];
        if (__atomic_load_n(&slot.in_use, __ATOMIC_ACQUIRE) == 0) continue;
        const uint16_t owner = __atomic_load_n(&slot.conn, __ATOMIC_ACQUIRE);
        if (conn != TC_NO_CONN && owner != conn && owner != TC_NO_CONN) continue;
        std::string why;
        if (probe_token_slot(node, n, why) != token_holder::dead) return true;
    }
    return false;
}

bool holdings_recorded(tws* ws) { return tc_holdings_kept(ws); }

std::string give_back_router_counts(agent_view& view, const ended_task& task, std::vector<std::string>& done) {
    unsigned lowered = 0;
    const std::string err = change_counts(view, task.conn, task.dir, -1, &lowered);
    if (!err.empty()) return err;
    if (lowered > 0)
        done.push_back(text("counts the router raised for its task given back (connection %u, direction %u)",
                        unsigned{task.conn}, static_cast<unsigned>(task.dir)));
    return {};
}

// The connection's conversations are never more than its tasks.
void clamp_conversations(tws* ws, uint16_t conn, uint16_t dir, std::vector<std::string>& done) {
    tc_conn_counts& c = ws->ctl->conn[conn].counts[dir];
    if (c.conversations <= c.tasks) return;
    done.push_back(text("connection %u direction %u: conversations %u lowered to its tasks %u", unsigned{conn},
                        unsigned{dir}, unsigned{c.conversations}, unsigned{c.tasks}));
    c.conversations = c.tasks;
}

// On a node where no task lives, every count is zero. Whether one lives is
// judged again under each semaphore the counts are raised under: a task
// claims its token before it raises them, so one that started after the
// slots were looked at keeps what it counted.
void zero_counts(const std::string& node, tws* ws, const co_sema_handle tables[TC_DIRECTIONS],
                 std::vector<std::string>& done) {
    tc_sema_take(ws, ws->sss_sema, "zero_counts", kModule);
    const bool none_live = !live_token_for(node, ws, TC_NO_CONN);
    for (uint16_t d = 0; d < TC_DIRECTIONS && none_live; ++d) {
        if (ws->ctl->task_total[d] == 0) continue;
        done.push_back(text("node total of direction %u: %u tasks counted, none live", unsigned{d},
                            unsigned{ws->ctl->task_total[d]}));
        ws->ctl->task_total[d] = 0;
    }
    tc_sema_give(ws, ws->sss_sema, "zero_counts", kModule);
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
        tc_sema_take(ws, tables[d], "zero_counts", kModule);
        const bool none_live_here = !live_token_for(node, ws, TC_NO_CONN);
        for (uint16_t c = 0; c < count && none_live_here; ++c) {
            tc_conn_counts& k = ws->ctl->conn[c].counts[d];
            if (k.tasks == 0 && k.conversations == 0) continue;
            done.push_back(text("connection %u direction %u: %u tasks and %u conversations counted, none live",
                                unsigned{c}, unsigned{d}, unsigned{k.tasks}, unsigned{k.conversations}));
            k = tc_conn_counts{};
        }
        tc_sema_give(ws, tables[d], "zero_counts", kModule);
    }
}

}  // namespace recovery

using recovery::live_token_for;
using recovery::text;

void check_counts(const std::string& node, tws* ws, std::vector<std::string>& lines) {
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t d = 0; d < TC_DIRECTIONS; ++d)
        for (uint16_t c = 0; c < count; ++c) {
            const tc_conn_counts& k = ws->ctl->conn[c].counts[d];
            if ((k.tasks != 0 || k.conversations != 0) && !live_token_for(node, ws, c))
                lines.push_back(text("note: connection %s direction %u: %u tasks and %u conversations counted, no "
                                     "task of it lives (a start refused or killed before it gave them back; "
                                     "zelnode recover sets them to none once no task lives)",
                                     tc_conn_name(ws, c), unsigned{d}, unsigned{k.tasks}, unsigned{k.conversations}));
        }
    for (uint16_t d = 0; d < TC_DIRECTIONS; ++d)
        if (ws->ctl->task_total[d] != 0 && !live_token_for(node, ws, TC_NO_CONN))
            lines.push_back(text("note: node total of direction %u: %u tasks counted, no task lives", unsigned{d},
                                 unsigned{ws->ctl->task_total[d]}));
}

}  // namespace zelnode
