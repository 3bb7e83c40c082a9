// The recovery after a transmission task's end, as the product's services
// run it when a task ends abnormally (killed, or ended through the node's
// shutdown or a fatal error without its way out). What a dead task held is
// judged from what outlives it, never from the task's own word:
//
// - Its free-token slot: a task locks its slot's token queue before it marks
//   the slot, under MOXNGSSS, and holds the queue until it ends. A marked
//   slot whose queue nobody holds is a dead task's and is freed. A service
//   frees only the slot its own task claimed (the queue names its claimer's
//   process): another ended task's slot on the same connection says nothing
//   about what this one gave back, and is left to that task's own recovery
//   (or to `zelnode recover`), which judges its counts from it.
// - Its MU_ID locks: each lock slot names its holder's lock-owner file,
//   locked for the holder's life (moxtucmn_lockown.h). Slots of ended holders
//   are freed; every lock left belongs to a live task.
// - Its transmission entries and MU_IDs (send side): a task takes an entry
//   under the table semaphore and keeps its MU_ID locked while it sends it
//   or disposes of it. A MU_ID that is not locked (after the step above) is
//   no live task's, and what its task was doing is read from its state:
//   - IN TRANSIT, first instance: the distribution was going out; what the
//     partner holds of it is unknown, so it goes to TRANSFER PENDING and a
//     CQMU is queued: the partner's completion report decides (purge when
//     it completed, a DCMU restart when it holds part, a resend when it
//     holds nothing), as for any distribution whose report was lost.
//   - IN TRANSIT, a later instance: a restart was going out; the partner
//     may hold much more of it than the restart point it gave before, or
//     may not have seen it. It goes to RETRY PENDING and a CQMU is queued,
//     so that it resumes from where the partner stands now.
//   - TRANSFER PENDING (or another state that waits for the partner) with
//     its entry still taken, or on a connection where no live task holds a
//     token (counts alone say nothing: a start refused or killed before it
//     gave the router's back leaves them): its report may have been lost
//     with the conversation; a CQMU is queued unless one is. An instance
//     left IN TRANSIT ended with this node's agent: its control block
//     counts it, so that it spends none of the partner's retries.
//   - SUSPENDED with its entry taken: ready to resume again.
//   - A disposition set (the task had begun to discard the distribution or
//     turn it into a report after the partner's final word): the disposal
//     is finished with the engine's own operations, the MU_ID purged and a
//     PRMU queued. A report is finished from the report entry that names
//     the distribution's entry by id and key: handed to routing unless a
//     notice names it already, the distribution's entry deleted if left.
//     Until that report entry is added, the distribution's entry is still
//     there and the partner is asked again: its answer makes the report.
//   Any other entry still taken is given back as it is. A taken entry
//   without a MU_ID (its task died between taking it and assigning one) is
//   ready as new again once no live task of the connection holds a token,
//   since only then is its taker surely gone.
// - Its control MUs: a task marks a queued control MU read while it sends
//   it and removes it after. Once no live task of the connection is left,
//   an entry still marked read is a dead task's and is queued again.
// - Its receptions (receive side): a MU_ID left IN TRANSIT, or SUSPENDED
//   with a discard begun, that no live task holds is finished with the
//   receive engine's own recovery under the MU_ID's lock: a hand-over under
//   way completed, a distribution suspended where its durable bytes reach,
//   anything else discarded.
// - Its counts: the router raised the connection's task count and the
//   direction's node total before it started the task; the task lowers them
//   on its way out and then gives its token slot back. So the router gives
//   them back when its task did not go out that way: when it was killed by a
//   signal, or when it left its token slot (ended through a shutdown or a
//   fatal error). A kill in the few instructions between the task's own
//   give-back and its end gives the counts back once more, never below
//   zero. A conversation count is judged from the tasks: each counted task
//   holds at most one conversation, so a connection's conversations never
//   exceed its tasks. The TCP listener does not know the connection that a
//   dead task of its own had bound, nor whether it had counted itself; on a
//   node where no task lives any more (no token held) and nothing is being
//   started, every count is zero, and the listener's recovery and `zelnode
//   recover` set them so. (A router start that has raised its counts but
//   not yet claimed its token at that very moment is not seen; its counts
//   are then lost, and its task's own give-back stops at zero. Its work is
//   not: a taken entry without MU_ID is made new again only while no live
//   token of the connection exists, judged under the table semaphore.)
//
// A task that ended by itself (its conversation failed, or it ended on
// idleness) gave back what it held, but may leave MU_IDs in doubt: sent,
// or queried, with the report lost with its conversation. Once no task of
// the connection lives, each gets its CQMU here, after every task's end and
// again before the router or the listener starts a send agent, so that no
// distribution waits for a person; `zelnode check` reports one left
// without, and its repair queues it.
//
// Every step is decided afresh from the shared state, so a recovery that is
// itself ended half way is simply run again. The node check with repair runs
// first, so that the walks here meet sound lists, and after, to confirm.
#include "admin/recover.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/zelnode.h"
#include "tc/common/moxtuchk.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_lockown.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/cpic/tr_workspace.h"
#include "tc/receive/moxtrexp.h"
#include "tc/send/moxtsdsp.h"
#include "tc/send/ts_workspace.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_records.h"
#include "zelfs_admin.h"

namespace zelnode {
namespace {

constexpr char kModule[] = "recover";
constexpr uint16_t kSend = static_cast<uint16_t>(TC_DIRECTION::SEND);

std::string text(const char* format, auto... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

// ---------------------------------------------------------------- token slots

struct slots_freed {
    unsigned total = 0;
    unsigned live = 0;      // slots a live task still holds
};

// Frees the slots of ended tasks under MOXNGSSS; with `claimer`, only the
// slot that process claimed.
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
        if (claimer != 0 && token_slot_claimer(node, n) != claimer) continue;
        slot.in_use = 0;   // its connection word stays, as when a task gives it back
        ++out.total;
        done.push_back(text("token slot %u of an ended task freed", n));
    }
    // Releasing a semaphore held: a failure leaves nothing to undo.
    (void)co_clear_sema4(ws, ws->sss_sema);
    return {};
}

// ---------------------------------------------------------------- counts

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

std::string give_back_router_counts(agent_view& view, const ended_task& task, std::vector<std::string>& done) {
    const std::string err = change_counts(view, task.conn, task.dir, -1);
    if (!err.empty()) return err;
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

// ---------------------------------------------------------------- MU_ID locks and transmission entries

// What becomes of one MU_ID of the send side that no live task holds.
enum class fix {
    query,     // ask the partner (CQMU); an IN TRANSIT one goes to TRANSFER PENDING first
    resume,    // back to SUSPENDED, ready to resume from the restart point held
    release,   // taken: given back as it is
    dispose,   // its task was disposing of it: finish that, purge it, PRMU
};

struct muid_step {
    fix what;
    int32_t muid_index;
    tc_muid_entry entry;   // as it was found
    bool taken;
};

bool is(const tc_muid_entry& m, MUID_STATE s) { return m.state == static_cast<uint16_t>(s); }

// States in which the send side waits for the partner's word.
bool waits_for_partner(const tc_muid_entry& m) {
    return is(m, MUID_STATE::TRANSFER_PENDING) || is(m, MUID_STATE::CQMU_PENDING) ||
           is(m, MUID_STATE::TERMINATION_PENDING) || is(m, MUID_STATE::RETRY_PENDING);
}

uint16_t load_block(tws* ws, const tc_muid_entry& m);

// The ids of a secure queue's elements; none when it cannot be listed.
std::vector<uint16_t> element_ids(tws* ws, co_secq_handle queue) {
    std::vector<uint16_t> ids(CO_SECQ_ID_COUNT);
    uint32_t count = 0;
    if (co_list_secq(ws, queue, ids.data(), static_cast<uint32_t>(ids.size()), &count) != 0) return {};
    ids.resize(count < ids.size() ? count : ids.size());
    return ids;
}

// The report entry made of a MU_ID's distribution: the one whose control
// block names the distribution's entry by id and key. False when none is.
bool find_report(tws* ws, const tc_muid_entry& m, uint16_t& id, uint8_t key[8]) {
    if (m.sl_entry_id == TC_NO_ELEMENT) return false;
    std::vector<uint8_t> block(TC_SL_ENTRY_BUFFER_SIZE);
    for (const uint16_t n : element_ids(ws, ws->seq_queue)) {
        uint32_t length = static_cast<uint32_t>(block.size());
        ds_control_block cb;
        if (co_getelt_secq(ws, ws->seq_queue, block.data(), &length, n, key) != 0 || length < sizeof cb) continue;
        std::memcpy(&cb, block.data(), sizeof cb);
        if (cb.entry_type == static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT) && cb.related_sl_id == m.sl_entry_id &&
            std::memcmp(cb.related_sl_key, m.sl_entry_key, sizeof cb.related_sl_key) == 0) {
            id = n;
            return true;
        }
    }
    return false;
}

// Whether the report a dead task was making of a MU_ID's distribution got
// as far as the secure list: its report entry is there, or the
// distribution's entry is gone (deleted after the report was added). Until
// then the partner is asked again and its answer makes the report.
bool report_begun(tws* ws, const tc_muid_entry& m) {
    uint16_t id = TC_NO_ELEMENT;
    uint8_t key[8];
    const bool gone = load_block(ws, m) == 0;
    ws->sl_entry_len = 0;
    ws->cur_sl_id = TC_NO_ELEMENT;
    return gone || find_report(ws, m, id, key);
}

// Whether a routing notice hands entry `id` with `key` over already.
bool routed(tws* ws, uint16_t id, const uint8_t key[8]) {
    for (const uint16_t n : element_ids(ws, ws->rtq_queue)) {
        ds_routing_notice notice{};
        uint32_t length = sizeof notice;
        uint8_t notice_key[8];
        if (co_getelt_secq(ws, ws->rtq_queue, &notice, &length, n, notice_key) == 0 &&
            length == sizeof notice && notice.sl_entry_id == id &&
            std::memcmp(notice.sl_entry_key, key, sizeof notice.sl_entry_key) == 0)
            return true;
    }
    return false;
}

// The walk under the table semaphore: ended holders' locks are freed and
// taken entries without a MU_ID made new again here; what needs operations
// that take the semaphore themselves is returned.
std::vector<muid_step> walk_connection(const std::string& node, tws* ws, uint16_t conn,
                                       std::vector<std::string>& done) {
    static const char fn[] = "walk_connection";
    std::vector<muid_step> steps;
    tc_sema_take(ws, ws->table_sema, fn, kModule);
    if (const uint16_t freed = tc_muid_free_ended_locks(ws, conn, kSend))
        done.push_back(text("connection %u: %u MU_ID locks of ended tasks freed", unsigned{conn}, unsigned{freed}));
    // Judged from the tokens alone: a count that no live task holds (a start
    // refused or killed before it gave the router's back) is no task.
    const bool no_task = !live_token_for(node, ws, conn);
    // The check has made every chain sound; the walks stay bounded anyway.
    for (tc_tx_prty_queue& q : ws->txlist->conn[conn].prty) {
        uint32_t steps_left = ws->txlist->pool.pool_max;
        for (int32_t index = q.first; index >= 0 && steps_left-- > 0;) {
            tc_tx_entry* tx = tc_tx_at(ws, index, fn, kModule);
            if (tx->taken && tx->muid_index < 0 && no_task) {
                tx->taken = 0;
                tx->ready_state = static_cast<uint16_t>(TX_READY_STATE::NEW);
                ++q.ready_count;
                done.push_back(text("connection %u transmission entry %d ready as new again", unsigned{conn}, index));
            }
            index = tx->next;
        }
    }
    uint32_t steps_left = ws->muid_seg->pool.pool_max;
    for (int32_t index = ws->muid_seg->registry[conn][kSend].first; index >= 0 && steps_left-- > 0;) {
        const tc_muid_entry m = *tc_muid_at(ws, index, fn, kModule);
        const int32_t next = m.next;
        const tc_tx_entry* tx = m.tx_index >= 0 ? tc_tx_at(ws, m.tx_index, fn, kModule) : nullptr;
        const bool taken = tx && tx->taken;
        const auto add = [&](fix what) { steps.push_back({what, index, m, taken}); };
        if (tu_muid_chk_lock(ws, conn, kSend, m.mu_id) != 0) {
            // a live task's
        } else if (m.disposition != static_cast<uint16_t>(MU_DISPOSITION::NONE) &&
                   !(m.disposition == static_cast<uint16_t>(MU_DISPOSITION::REPORTED) && tx &&
                     !report_begun(ws, m))) {
            add(fix::dispose);
        } else if (tx && (is(m, MUID_STATE::IN_TRANSIT) || (waits_for_partner(m) && (taken || no_task)))) {
            add(fix::query);
        } else if (tx && is(m, MUID_STATE::SUSPENDED) &&
                   tx->ready_state == static_cast<uint16_t>(TX_READY_STATE::NOT_READY)) {
            add(fix::resume);
        } else if (taken) {
            add(fix::release);
        }
        index = next;
    }
    tc_sema_give(ws, ws->table_sema, fn, kModule);
    return steps;
}

// The control block of a MU_ID's distribution, when the secure list still
// holds it (read without the services' reaction to a missing entry, which
// would stop the node); its length, 0 when it is gone. An element under the
// same id with another key is a later entry that was given the freed id:
// not this distribution's, so gone too.
uint16_t load_block(tws* ws, const tc_muid_entry& m) {
    ws->sl_entry_len = 0;
    if (m.sl_entry_id == TC_NO_ELEMENT) return 0;
    uint32_t length = TC_SL_ENTRY_BUFFER_SIZE;
    if (co_getelt_secq(ws, ws->seq_queue, ws->sl_entry_buf, &length, m.sl_entry_id, ws->cur_sl_key) != 0 ||
        length < sizeof(ds_control_block) || std::memcmp(ws->cur_sl_key, m.sl_entry_key, sizeof m.sl_entry_key) != 0)
        return 0;
    ws->cur_sl_id = m.sl_entry_id;
    ws->sl_entry_len = static_cast<uint16_t>(length);
    return ws->sl_entry_len;
}

// A MU_ID assigned by a task that died before its control block said so:
// the block is completed as the task would have completed it, so that the
// distribution is sent under that MU_ID, and never under a second one.
void complete_control_block(tws* ws, uint16_t conn, const tc_muid_entry& m, std::vector<std::string>& done) {
    if (load_block(ws, m) == 0) return;
    ds_control_block* cb = tc_sl_cb(ws);
    if (cb->entry_mu_id != m.mu_id) {
        cb->entry_mu_id = m.mu_id;
        cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::SENDING);
        cb->restart_bytes = 0;
        cb->restart_structure = DS_RESTART_NONE;
        cb->muid_record_id = m.record_id;
        cb->local_deaths = cb->local_death_instance = 0;
        tu_sl_update(ws, ws->seq_queue, ws->sl_entry_buf, ws->sl_entry_len, m.sl_entry_id);
        done.push_back(text("connection %u MU_ID %d: its control block names it", unsigned{conn}, m.mu_id));
    }
    ws->sl_entry_len = 0;
}

// An instance that was going out when this node's agent died ended by no
// fault of the partner's: its control block counts it, so that it spends
// no retry. Written before the state leaves IN TRANSIT and counted once per
// instance, so that a recovery ended half way and run again counts it once.
void note_local_death(tws* ws, uint16_t conn, const tc_muid_entry& m, std::vector<std::string>& done) {
    if (load_block(ws, m) == 0) return;
    ds_control_block* cb = tc_sl_cb(ws);
    const uint16_t instance = static_cast<uint16_t>(m.instance);
    if (cb->entry_mu_id == m.mu_id && !(cb->local_deaths > 0 && cb->local_death_instance == instance)) {
        ++cb->local_deaths;
        cb->local_death_instance = instance;
        tu_sl_update(ws, ws->seq_queue, ws->sl_entry_buf, ws->sl_entry_len, m.sl_entry_id);
        done.push_back(text("connection %u MU_ID %d: instance %d ended with the agent's death, no retry spent",
                            unsigned{conn}, m.mu_id, int{m.instance}));
    }
    ws->sl_entry_len = 0;
}

void set_state(tws* ws, uint16_t conn, const muid_step& s, MUID_STATE to, std::vector<std::string>& done) {
    tc_muid_entry image{};
    image.state = static_cast<uint16_t>(to);
    tu_muid_update(ws, conn, kSend, ws->table_sema, s.entry.mu_id, s.muid_index, MUID_UPD_STATE, &image);
    done.push_back(text("connection %u MU_ID %d: %s", unsigned{conn}, s.entry.mu_id,
                        muid_state_name(static_cast<uint16_t>(to))));
}

void release_entry(tws* ws, uint16_t conn, const muid_step& s, std::vector<std::string>& done) {
    if (!s.taken) return;
    tu_tx_release(ws, conn, ws->table_sema, s.entry.tx_index);
    done.push_back(text("connection %u transmission entry %d given back", unsigned{conn}, s.entry.tx_index));
}

// The report a dead task was making: handed to routing unless a notice
// names it already, and the distribution's own entry deleted should it be
// left (compared by key: a freed id may be a new distribution's). False
// when the routing queue cannot be opened.
bool finish_report(tws* ws, uint16_t conn, const tc_muid_entry& m, std::vector<std::string>& done) {
    if (ws->rtq_queue == 0 && co_open_secq(ws, TC_RTQ_QUEUE.name, &ws->rtq_queue, TC_SECQ_COUNT,
                                           TC_RTQ_QUEUE.element_size, TC_RTQ_QUEUE.mode) != 0) {
        done.push_back(text("connection %u MU_ID %d: %s cannot be opened; its report is left to the next recovery",
                            unsigned{conn}, m.mu_id, TC_RTQ_QUEUE.name));
        return false;
    }
    uint16_t id = TC_NO_ELEMENT;
    uint8_t key[8];
    if (find_report(ws, m, id, key) && !routed(ws, id, key)) {
        tu_sl_route(ws, id, key);
        done.push_back(text("connection %u MU_ID %d: its report entry %u handed to routing", unsigned{conn}, m.mu_id,
                            unsigned{id}));
    }
    if (load_block(ws, m) != 0) {
        ws->sl_entry_len = 0;
        tu_sl_discard(ws, m.sl_entry_id, 0);
    }
    ws->sl_entry_len = 0;
    return true;
}

// Carries one step out as the send engine's own operations do; each is
// decided again by the next recovery should this one end half way.
void carry_out(ts_tws* ts, uint16_t conn, const muid_step& s, std::vector<std::string>& done) {
    tws* ws = ts_common(ts);
    ws->conn = conn;
    ws->mu_id = s.entry.mu_id;
    ws->muid_index = s.muid_index;
    ws->tx_index = s.entry.tx_index;
    ws->cur_sl_id = s.entry.sl_entry_id;
    ws->sl_entry_len = 0;
    switch (s.what) {
        case fix::query:
            // A first instance waits for its report as any sent one does. A
            // restart's failure makes it RETRY PENDING: the partner's answer
            // gives the newest restart point (or, when it holds nothing, a
            // SEMU ends it there and it starts again from the beginning).
            if (is(s.entry, MUID_STATE::IN_TRANSIT) && s.entry.instance > 1) {
                note_local_death(ws, conn, s.entry, done);
                set_state(ws, conn, s, MUID_STATE::RETRY_PENDING, done);
            } else if (is(s.entry, MUID_STATE::IN_TRANSIT)) {
                complete_control_block(ws, conn, s.entry, done);
                note_local_death(ws, conn, s.entry, done);
                set_state(ws, conn, s, MUID_STATE::TRANSFER_PENDING, done);
            }
            if (s.entry.cmuq_index < 0) {
                const bool queued = ts_queue_cqmu(ts) == TC_STEP_DONE;
                done.push_back(text(queued ? "connection %u MU_ID %d: CQMU queued"
                                           : "connection %u MU_ID %d: the control-MU queue is full; no CQMU queued",
                                    unsigned{conn}, s.entry.mu_id));
            }
            release_entry(ws, conn, s, done);
            break;
        case fix::resume:
            release_entry(ws, conn, s, done);
            set_state(ws, conn, s, MUID_STATE::SUSPENDED, done);
            break;
        case fix::release:
            release_entry(ws, conn, s, done);
            break;
        case fix::dispose: {
            const bool report = s.entry.disposition == static_cast<uint16_t>(MU_DISPOSITION::REPORTED);
            if (report && !finish_report(ws, conn, s.entry, done)) break;
            if (report && s.entry.tx_index >= 0) {
                ts_dist_remove(ts, 0);
            } else if (s.entry.tx_index >= 0) {
                ts_dist_remove(ts, 1);
            } else if (!report && load_block(ws, s.entry) != 0) {
                ws->sl_entry_len = 0;
                tu_sl_discard(ws, s.entry.sl_entry_id, 0);
            }
            ws->sl_entry_len = 0;
            (void)ts_purge_mu_id(ts);  // always TC_REGISTRY_DONE
            if (ts_queue_prmu(ts) != TC_STEP_DONE) {
                done.push_back(text("connection %u MU_ID %d: the disposal its task began finished, no PRMU queued: "
                                    "the control-unit pool is full", unsigned{conn}, s.entry.mu_id));
                break;
            }
            done.push_back(text("connection %u MU_ID %d: the disposal its task began finished, PRMU queued",
                                unsigned{conn}, s.entry.mu_id));
            break;
        }
    }
    ws->conn = TC_NO_CONN;
    ws->cur_sl_id = TC_NO_ELEMENT;
    ws->muid_index = ws->tx_index = TC_NO_ENTRY;
}

void recover_entries(const std::string& node, ts_tws* ts, uint16_t conn, std::vector<std::string>& done) {
    for (const muid_step& s : walk_connection(node, ts_common(ts), conn, done)) carry_out(ts, conn, s, done);
}

// ---------------------------------------------------------------- control MUs

// A task reads a queued control MU (marked read, under the table semaphore)
// and removes it once sent, or marks it unread again when the send failed.
// One killed in between leaves it read: never sent and never freed, so that
// enough such kills fill the queue for good. Once no live task of the
// connection is left (judged under the same semaphore, so that no task can
// read meanwhile), every read entry is such an orphan and is queued again.
void requeue_read_cmus(const std::string& node, tws* ws, co_sema_handle table, uint16_t conn, uint16_t dir,
                       std::vector<std::string>& done) {
    static const char fn[] = "requeue_read_cmus";
    tc_sema_take(ws, table, fn, kModule);
    tc_cmuq_head& head = ws->cmuq_seg->head[conn][dir];
    unsigned requeued = 0;
    if (head.unread < head.count && !live_token_for(node, ws, conn)) {
        uint32_t steps_left = ws->cmuq_seg->pool.pool_max;
        for (int32_t index = head.first; index >= 0 && steps_left-- > 0 && head.unread < head.count;) {
            tc_cmuq_entry* e = tc_cmuq_at(ws, index, fn, kModule);
            if (e->read != 0) {
                e->read = 0;
                ++head.unread;
                ++requeued;
            }
            index = e->next;
        }
    }
    tc_sema_give(ws, table, fn, kModule);
    if (requeued)
        done.push_back(text("connection %u direction %u: %u control MUs that ended tasks had taken queued again",
                            unsigned{conn}, unsigned{dir}, requeued));
}

// ---------------------------------------------------------------- in-doubt MU_IDs

// Whether a send-side MU_ID is in doubt on a connection where no task lives:
// its distribution went out (or was going out) and nothing will ask the
// partner about it. A queued control MU linked to it (a CQMU, or a SEMU
// the partner answers) is such a question.
bool in_doubt(const tc_muid_entry& m) {
    if (m.tx_index < 0 || m.disposition != static_cast<uint16_t>(MU_DISPOSITION::NONE)) return false;
    if (is(m, MUID_STATE::IN_TRANSIT)) return true;
    return waits_for_partner(m) && m.cmuq_index < 0;
}

// The in-doubt MU_IDs of a connection without a live task, one line each.
std::vector<std::string> find_in_doubt(const std::string& node, tws* ws, uint16_t conn) {
    static const char fn[] = "find_in_doubt";
    std::vector<std::string> found;
    tc_sema_take(ws, ws->table_sema, fn, kModule);
    // A live lock holder may be a task of the connection that counts
    // nowhere (a test's, or one being started): its MU_IDs are not judged.
    // With the control-MU pool full no CQMU can be queued yet: the next
    // start asks once the tasks have sent what is queued.
    const tc_pool_header& pool = ws->cmuq_seg->pool;
    if (!live_token_for(node, ws, conn) && !tc_lock_owner_other_live() && pool.pool_used < pool.pool_max) {
        uint32_t steps_left = ws->muid_seg->pool.pool_max;
        for (int32_t index = ws->muid_seg->registry[conn][kSend].first; index >= 0 && steps_left-- > 0;) {
            const tc_muid_entry m = *tc_muid_at(ws, index, fn, kModule);
            if (in_doubt(m))
                found.push_back(text("connection %s MU_ID %d is %s and no task of the connection lives to ask the "
                                     "partner about it: no CQMU is queued",
                                     tc_conn_name(ws, conn), m.mu_id, muid_state_name(m.state)));
            index = m.next;
        }
    }
    tc_sema_give(ws, ws->table_sema, fn, kModule);
    return found;
}

// The in-doubt pass on one connection (TC_NO_CONN: every TCP/IP one): what
// ended tasks left is given back and each in-doubt MU_ID gets its CQMU.
void settle_connections(const std::string& node, ts_tws* ts, uint16_t only, std::vector<std::string>& done) {
    tws* ws = ts_common(ts);
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t c = 0; c < count; ++c) {
        if ((only != TC_NO_CONN && c != only) ||
            ws->ctl->conn[c].conn_type != static_cast<uint8_t>(CONN_TYPE::TCPIP))
            continue;
        requeue_read_cmus(node, ws, ws->table_sema, c, kSend, done);
        recover_entries(node, ts, c, done);
    }
}

// ---------------------------------------------------------------- receptions

constexpr uint16_t kReceive = static_cast<uint16_t>(TC_DIRECTION::RECEIVE);

// Whether a receive MU_ID that no live task holds was left in the middle of
// a unit: IN TRANSIT, or SUSPENDED with a discard begun.
bool interrupted(const tc_muid_entry& m) {
    return is(m, MUID_STATE::IN_TRANSIT) ||
           (is(m, MUID_STATE::SUSPENDED) && m.disposition != static_cast<uint16_t>(MU_DISPOSITION::NONE));
}

// The receive side holds no transmission entries: its locks and the units
// its tasks were in the middle of. Whichever task locks such a MU_ID next
// finishes what the dead one left, with the receive engine's own recovery
// (a hand-over completed, a distribution suspended where its objects
// reached, or discarded); the services do it at once, so that the node
// shows what it holds and a partner's reset request meets no MU_ID in
// transit. `rws` is the services' workspace, large enough for a receive
// task's, lent to the receive engine for the walk.
void recover_receptions(tws* rws, co_sema_handle table, uint16_t conn, std::vector<std::string>& done) {
    static const char fn[] = "recover_receptions";
    std::vector<int32_t> left;
    tc_sema_take(rws, table, fn, kModule);
    if (const uint16_t freed = tc_muid_free_ended_locks(rws, conn, kReceive))
        done.push_back(text("connection %u receive side: %u MU_ID locks of ended tasks freed", unsigned{conn},
                            unsigned{freed}));
    uint32_t steps_left = rws->muid_seg->pool.pool_max;
    for (int32_t index = rws->muid_seg->registry[conn][kReceive].first; index >= 0 && steps_left-- > 0;) {
        const tc_muid_entry m = *tc_muid_at(rws, index, fn, kModule);
        if (interrupted(m) && tu_muid_chk_lock(rws, conn, kReceive, m.mu_id) == 0) left.push_back(m.mu_id);
        index = m.next;
    }
    tc_sema_give(rws, table, fn, kModule);
    if (left.empty()) return;

    // What the receive engine's recovery uses beyond the services' view:
    // the routing notices' queue, the file server, a report buffer.
    if (rws->rtq_queue == 0 && co_open_secq(rws, TC_RTQ_QUEUE.name, &rws->rtq_queue, TC_SECQ_COUNT,
                                            TC_RTQ_QUEUE.element_size, TC_RTQ_QUEUE.mode) != 0) {
        done.push_back(text("connection %u receive side: %s cannot be opened; left to the next task",
                            unsigned{conn}, TC_RTQ_QUEUE.name));
        return;
    }
    if (rws->gs_handle == 0 && gs_initiate_svr(rws, &rws->gs_handle) != 0) {
        done.push_back(text("connection %u receive side: no file server; left to the next task", unsigned{conn}));
        return;
    }
    std::vector<uint8_t> report(TC_SNACR_BUFFER_SIZE);
    rws->snacr_buf = report.data();
    tr_tws* tr = tr_of(rws);
    tr->tr = tr_fields{};
    const co_sema_handle send_table = rws->table_sema;
    rws->dir = kReceive;
    rws->conn = conn;
    rws->table_sema = table;
    for (const int32_t mu_id : left) {
        // A live task that locked it meanwhile finishes it itself.
        if (tu_muid_lock(rws, conn, kReceive, table, mu_id, 0) != 0) continue;
        rws->mu_id = mu_id;
        rws->muid_index = TC_NO_ENTRY;
        rws->cur_sl_id = TC_NO_ELEMENT;
        rws->sl_entry_len = 0;
        tu_muid_find(rws, conn, kReceive, table, mu_id, &rws->muid_index);
        tc_muid_entry m{};
        if (rws->muid_index >= 0) tu_muid_inspect(rws, conn, kReceive, table, mu_id, rws->muid_index, &m);
        if (rws->muid_index >= 0 && interrupted(m)) {
            const TC_EVENT after = tr_recover_dist(tr, tu_muid_toevent(rws, m.state));
            done.push_back(text("connection %u receive MU_ID %d: the unit its task was in finished, now %s",
                                unsigned{conn}, mu_id, muid_state_name(tu_muid_tostate(rws, after))));
        }
        tu_muid_unlock(rws, conn, kReceive, table, mu_id);
    }
    rws->snacr_buf = nullptr;
    rws->dir = kSend;
    rws->conn = TC_NO_CONN;
    rws->table_sema = send_table;
    rws->mu_id = 0;
    rws->muid_index = TC_NO_ENTRY;
    rws->cur_sl_id = TC_NO_ELEMENT;
    rws->sl_entry_len = 0;
}

// ---------------------------------------------------------------- the whole recovery

// The node check with repair; its findings join `done`. "" or what is left.
std::string check_and_repair(tws* ws, const co_sema_handle tables[TC_DIRECTIONS], std::vector<std::string>& done) {
    if (tc_check_node(ws, tables, true, done) == 0) return {};
    std::vector<std::string> left;
    if (tc_check_node(ws, tables, false, left) == 0) return {};
    done.insert(done.end(), left.begin(), left.end());
    return "the node check cannot repair the node";
}

// Large enough for the send engine's workspace and the receive engine's.
constexpr uint32_t kServicesWorkspace = sizeof(ts_tws) > sizeof(tr_tws) ? sizeof(ts_tws) : sizeof(tr_tws);

// Opens what the services' passes use beyond the view: the receive table
// semaphore and ZELTCMUI. "" or what the node lacks.
std::string open_tables(tws* ws, co_sema_handle tables[TC_DIRECTIONS]) {
    tables[0] = ws->table_sema;
    errno = 0;
    if (const uint16_t rc = co_open_sema4(ws, TC_RCV_SEMA, &tables[1], 0, 1); rc != 0)
        return text("semaphore %s cannot be opened: result %u%s%s", TC_RCV_SEMA, unsigned{rc}, errno ? ", " : "",
                    errno ? std::strerror(errno) : "");
    if (ws->mui_queue == 0) {
        errno = 0;
        if (const uint16_t rc = co_open_secq(ws, TC_MUI_QUEUE.name, &ws->mui_queue, TC_SECQ_COUNT,
                                             TC_MUI_QUEUE.element_size, TC_MUI_QUEUE.mode);
            rc != 0)
            return text("secure queue %s cannot be opened: result %u%s%s", TC_MUI_QUEUE.name, unsigned{rc},
                        errno ? ", " : "", errno ? std::strerror(errno) : "");
    }
    return {};
}

// task: the ended task a service asks about, null for the person's command,
// which also sets the counts of a node where no task lives.
std::string recover(const std::string& node, const ended_task* task, std::vector<std::string>& done) {
    agent_view view(node, kServicesWorkspace);
    tws* ws = view.ws();
    if (!ws) return view.error();
    services_end_guard guard("recover");

    slots_freed slots;
    std::string err = free_dead_slots(node, ws, task ? task->pid : 0, slots, done);
    if (!err.empty()) return err;
    // The counts live in the segments alone: they are given back before
    // anything that needs the disk, which may be what ended the task.
    if (task && task->router_counted && (ended_by_signal(task->wait_status) || slots.total > 0)) {
        err = give_back_router_counts(view, *task, done);
        if (!err.empty()) return err;
    }
    co_sema_handle tables[TC_DIRECTIONS] = {};
    err = open_tables(ws, tables);
    if (!err.empty()) return err;
    // A task that ended by itself and left no slot went out its own way and
    // gave back what it held; what it leaves in doubt is asked about (the
    // listener's task: on any connection, as the listener does not know its).
    if (task && !ended_by_signal(task->wait_status) && slots.total == 0) {
        if (task->dir == TC_DIRECTION::SEND && tc_get_shutdown(ws->ctl) == 0)
            settle_connections(node, ts_of(ws), task->router_counted ? task->conn : TC_NO_CONN, done);
        return {};
    }

    // A task killed before its step's sync left records that only the
    // kernel holds: made durable before anything is built on them.
    if (zel::records& records = zel::records::of(node); records.sync() != 0)
        return text("the node's records cannot be made durable: %s", records.last_error().c_str());
    // A task killed between an object's record and its file left the file.
    if (const std::string left = zelfs::admin_remove_unnamed_files(node); !left.empty())
        return text("the file server's objects cannot be cleared: %s", left.c_str());
    // The agents' own operations end the process while the node shuts
    // down; the rest waits for the recovery after the node's restart.
    if (tc_get_shutdown(ws->ctl) != 0) {
        done.push_back("the node is shutting down: entries and MU_IDs are left to the next recovery");
        return {};
    }
    err = check_and_repair(ws, tables, done);
    if (!err.empty()) return err;
    // The listener cannot tell what its task had counted: on a node where no
    // task lives any more it recounts, as the person's command does.
    if ((!task || !task->router_counted) && slots.live == 0) zero_counts(node, ws, tables, done);

    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t c = 0; c < count; ++c) {
        for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
            tc_sema_take(ws, tables[d], "recover", kModule);
            clamp_conversations(ws, c, d, done);
            tc_sema_give(ws, tables[d], "recover", kModule);
            requeue_read_cmus(node, ws, tables[d], c, d, done);
        }
        if (ws->ctl->conn[c].conn_type == static_cast<uint8_t>(CONN_TYPE::TCPIP))
            recover_entries(node, ts_of(ws), c, done);
        else
            recover_receptions(ws, tables[1], c, done);
    }
    // What was given back leaves the node as a live task would have left it.
    err = check_and_repair(ws, tables, done);
    return err;
}

}  // namespace

bool ended_by_signal(int wait_status) { return WIFSIGNALED(wait_status); }

std::string query_in_doubt(const std::string& node, uint16_t conn, std::vector<std::string>& done) {
    agent_view view(node, kServicesWorkspace);
    tws* ws = view.ws();
    if (!ws) return view.error();
    services_end_guard guard("recover");
    co_sema_handle tables[TC_DIRECTIONS] = {};
    const std::string err = open_tables(ws, tables);
    if (!err.empty()) return err;
    if (tc_get_shutdown(ws->ctl) == 0) settle_connections(node, ts_of(ws), conn, done);
    return {};
}

void query_in_doubt_before_start(const std::string& node, uint16_t conn) {
    std::vector<std::string> done;
    const std::string err = query_in_doubt(node, conn, done);
    for (const std::string& line : done) std::fprintf(stderr, "zelnode: recover: %s\n", line.c_str());
    if (!err.empty()) std::fprintf(stderr, "zelnode: recover: %s\n", err.c_str());
}

uint32_t check_in_doubt(const std::string& node, tws* ws, bool repair, std::vector<std::string>& lines) {
    uint32_t found = 0;
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t c = 0; c < count; ++c) {
        if (ws->ctl->conn[c].conn_type != static_cast<uint8_t>(CONN_TYPE::TCPIP)) continue;
        const std::vector<std::string> doubts = find_in_doubt(node, ws, c);
        lines.insert(lines.end(), doubts.begin(), doubts.end());
        found += static_cast<uint32_t>(doubts.size());
        if (repair && !doubts.empty()) settle_connections(node, ts_of(ws), c, lines);
    }
    return found;
}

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

std::string recover_after_end(const std::string& node, const ended_task& task, std::vector<std::string>& done) {
    return recover(node, &task, done);
}

void recover_child(const std::string& node, const ended_task& task) {
    std::vector<std::string> done;
    const std::string err = recover_after_end(node, task, done);
    for (const std::string& line : done) std::fprintf(stderr, "zelnode: recover: %s\n", line.c_str());
    if (!err.empty()) std::fprintf(stderr, "zelnode: recover: %s\n", err.c_str());
}

int cmd_recover(const std::string& node, const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "zelnode: recover: unexpected argument '%s'\n", args[0].c_str());
        return EXIT_USAGE;
    }
    std::vector<std::string> done;
    const std::string err = recover(node, nullptr, done);
    for (const std::string& line : done) std::printf("%s\n", line.c_str());
    if (!err.empty()) {
        std::fprintf(stderr, "zelnode: recover: node %s: %s\n", node.c_str(), err.c_str());
        return EXIT_FAILED;
    }
    std::printf("node %s recovered\n", node.c_str());
    return EXIT_DONE;
}

}  // namespace zelnode
