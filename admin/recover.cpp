// The recovery after a transmission task's end, as the product's services
// run it when a task ends abnormally (killed, or ended through the node's
// shutdown or a fatal error without its way out). What a dead task held is
// judged from what outlives it, never from the task's own word:
//
// - Its free-token slot: a task locks its slot's token queue before it marks
//   the slot, under MOXNGSSS, and holds the queue until it ends. A marked
//   slot whose queue nobody holds is a dead task's and is freed.
// - Its MU_ID locks: each lock slot names its holder's lock-owner file,
//   locked for the holder's life (moxtucmn_lockown.h). Slots of ended holders
//   are freed; every lock left belongs to a live task.
// - Its transmission entries (send side): a task takes an entry under the
//   table semaphore and keeps its MU_ID locked while it sends it. An entry
//   whose MU_ID is not locked (after the step above) is no live task's. Such
//   an entry that is still taken, or whose MU_ID is still IN TRANSIT, was
//   being sent when its task died; what the partner holds of it is unknown,
//   so the MU_ID goes to TRANSFER PENDING and a CQMU is queued: the partner's
//   completion report then decides (purge when it completed, a DCMU restart
//   when it holds part, a resend when it holds nothing), as for any
//   distribution whose report was lost. A taken entry with a SUSPENDED
//   MU_ID becomes ready to resume again. A taken entry without a MU_ID (the
//   task died between taking it and assigning one) is ready as new again
//   once the connection counts no send task, since only then is its taker
//   surely gone.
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
//   started, every count is zero, and `zelnode recover` sets them so.
//
// Every step is decided afresh from the shared state, so a recovery that is
// itself ended half way is simply run again. The node check with repair runs
// first, so that the walks here meet sound lists, and after, to confirm.
#include "admin/recover.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "admin/zelnode.h"
#include "tc/common/moxtuchk.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/ts_workspace.h"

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
    unsigned of_conn = 0;   // bound to the connection asked about
    unsigned live = 0;      // slots a live task still holds
};

// Frees the slots of ended tasks under MOXNGSSS.
std::string free_dead_slots(const std::string& node, tws* ws, uint16_t conn, slots_freed& out,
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
        slot.in_use = 0;   // its connection word stays, as when a task gives it back
        ++out.total;
        out.of_conn += slot.conn == conn;
        done.push_back(text("token slot %u of an ended task freed", n));
    }
    co_clear_sema4(ws, ws->sss_sema);
    return {};
}

// ---------------------------------------------------------------- counts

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

// On a node where no task lives, every count is zero.
void zero_counts(tws* ws, const co_sema_handle tables[TC_DIRECTIONS], std::vector<std::string>& done) {
    tc_sema_take(ws, ws->sss_sema, "zero_counts", kModule);
    for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
        if (ws->ctl->task_total[d] == 0) continue;
        done.push_back(text("node total of direction %u: %u tasks counted, none live", unsigned{d},
                            unsigned{ws->ctl->task_total[d]}));
        ws->ctl->task_total[d] = 0;
    }
    tc_sema_give(ws, ws->sss_sema, "zero_counts", kModule);
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
        tc_sema_take(ws, tables[d], "zero_counts", kModule);
        for (uint16_t c = 0; c < count; ++c) {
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

// What the walk under the table semaphore leaves to be done outside it, by
// operations that take the semaphore themselves.
struct outside_step {
    int32_t tx;
    int32_t muid_index;
    int32_t mu_id;
    MUID_STATE to;
};

bool is(const tc_muid_entry& m, MUID_STATE s) { return m.state == static_cast<uint16_t>(s); }

// Queues a CQMU for the entry's MU_ID unless one is queued for it already.
void queue_cqmu(ts_tws* ts, uint16_t conn, int32_t muid_index, const tc_muid_entry& m,
                std::vector<std::string>& done) {
    tws* ws = ts_common(ts);
    if (m.cmuq_index >= 0) return;
    ts_build_cqmu(ts, m.mu_id, m.instance);
    if (tu_cmuq_write(ws, conn, kSend, ws->table_sema, 1, ws->cmu_length, ws->cmu_buffer, muid_index) != TC_STEP_DONE)
        done.push_back(text("connection %u MU_ID %d: the control-MU queue is full; no CQMU queued", unsigned{conn},
                            m.mu_id));
    else
        done.push_back(text("connection %u MU_ID %d: CQMU queued", unsigned{conn}, m.mu_id));
}

// One walk of the connection's queues under the table semaphore. `moved`
// holds the entries whose MU_ID this recovery moved to TRANSFER PENDING.
std::vector<outside_step> walk_entries(ts_tws* ts, uint16_t conn, const std::vector<int32_t>& moved,
                                       std::vector<std::string>& done) {
    static const char fn[] = "walk_entries";
    tws* ws = ts_common(ts);
    std::vector<outside_step> outside;
    tc_sema_take(ws, ws->table_sema, fn, kModule);
    if (const uint16_t freed = tc_muid_free_ended_locks(ws, conn, kSend))
        done.push_back(text("connection %u: %u MU_ID locks of ended tasks freed", unsigned{conn}, unsigned{freed}));
    const bool no_task = ws->ctl->conn[conn].counts[kSend].tasks == 0;
    for (uint16_t slot = 0; slot < TC_PRIORITY_SLOTS; ++slot) {
        tc_tx_prty_queue& q = ws->txlist->conn[conn].prty[slot];
        uint32_t steps_left = ws->txlist->pool.pool_max;   // the check has made the chains sound
        for (int32_t index = q.first; index >= 0 && steps_left-- > 0;) {
            tc_tx_entry* tx = tc_tx_at(ws, index, fn, kModule);
            const int32_t next = tx->next;
            const auto untake = [&] {
                tx->taken = 0;
                done.push_back(text("connection %u transmission entry %d given back", unsigned{conn}, index));
            };
            if (tx->muid_index < 0) {
                if (tx->taken && no_task) {
                    untake();
                    tx->ready_state = static_cast<uint16_t>(TX_READY_STATE::NEW);
                    ++q.ready_count;
                }
                index = next;
                continue;
            }
            const tc_muid_entry m = *tc_muid_at(ws, tx->muid_index, fn, kModule);
            if (tu_muid_chk_lock(ws, conn, kSend, m.mu_id) != 0) {   // a live task's
                index = next;
                continue;
            }
            const bool moved_here = std::find(moved.begin(), moved.end(), index) != moved.end();
            const bool not_ready = tx->ready_state == static_cast<uint16_t>(TX_READY_STATE::NOT_READY);
            if (is(m, MUID_STATE::IN_TRANSIT)) {
                outside.push_back({index, tx->muid_index, m.mu_id, MUID_STATE::TRANSFER_PENDING});
            } else if (is(m, MUID_STATE::TRANSFER_PENDING) && (tx->taken || moved_here)) {
                queue_cqmu(ts, conn, tx->muid_index, m, done);
                if (tx->taken) untake();
            } else if (is(m, MUID_STATE::SUSPENDED) && not_ready) {
                // Made ready to resume by the state's own update, outside.
                if (tx->taken) untake();
                outside.push_back({index, tx->muid_index, m.mu_id, MUID_STATE::SUSPENDED});
            } else if (tx->taken) {
                untake();
            }
            index = next;
        }
    }
    tc_sema_give(ws, ws->table_sema, fn, kModule);
    return outside;
}

// A MU_ID assigned by a task that died before its control block said so:
// the block is completed as the task would have completed it, so that the
// distribution is sent under that MU_ID, and never under a second one.
void complete_control_block(tws* ws, uint16_t conn, const outside_step& s, std::vector<std::string>& done) {
    tc_muid_entry m;
    tu_muid_inspect(ws, conn, kSend, ws->table_sema, s.mu_id, s.muid_index, &m);
    if (m.sl_entry_id == TC_NO_ELEMENT) return;
    uint16_t length = static_cast<uint16_t>(TC_SL_ENTRY_BUFFER_SIZE);
    if (tu_sl_getelt(ws, ws->seq_queue, ws->sl_entry_buf, &length, m.sl_entry_id, m.sl_entry_key) != 0 ||
        length < sizeof(ds_control_block))
        return;
    ds_control_block* cb = tc_sl_cb(ws);
    if (cb->entry_mu_id == s.mu_id) return;
    cb->entry_mu_id = s.mu_id;
    cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::SENDING);
    cb->restart_bytes = 0;
    cb->restart_structure = DS_RESTART_NONE;
    cb->muid_record_id = m.record_id;
    tu_sl_update(ws, ws->seq_queue, ws->sl_entry_buf, length, m.sl_entry_id);
    done.push_back(text("connection %u MU_ID %d: its control block names it", unsigned{conn}, s.mu_id));
}

void recover_entries(ts_tws* ts, uint16_t conn, std::vector<std::string>& done) {
    tws* ws = ts_common(ts);
    std::vector<int32_t> moved;
    // The second walk queues the CQMUs of the MU_IDs the first one moved.
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<outside_step> steps = walk_entries(ts, conn, moved, done);
        if (steps.empty()) return;
        for (const outside_step& s : steps) {
            if (s.to == MUID_STATE::TRANSFER_PENDING) {
                complete_control_block(ws, conn, s, done);
                moved.push_back(s.tx);
            }
            tc_muid_entry image{};
            image.state = static_cast<uint16_t>(s.to);
            tu_muid_update(ws, conn, kSend, ws->table_sema, s.mu_id, s.muid_index, MUID_UPD_STATE, &image);
            done.push_back(text("connection %u MU_ID %d: %s", unsigned{conn}, s.mu_id,
                                muid_state_name(static_cast<uint16_t>(s.to))));
        }
    }
}

// The receive side holds no transmission entries: only its locks.
void free_receive_locks(tws* ws, co_sema_handle table, uint16_t conn, std::vector<std::string>& done) {
    tc_sema_take(ws, table, "free_receive_locks", kModule);
    if (const uint16_t freed = tc_muid_free_ended_locks(ws, conn, static_cast<uint16_t>(TC_DIRECTION::RECEIVE)))
        done.push_back(text("connection %u receive side: %u MU_ID locks of ended tasks freed", unsigned{conn},
                            unsigned{freed}));
    tc_sema_give(ws, table, "free_receive_locks", kModule);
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

// task: the ended task a service asks about, null for the person's command,
// which also sets the counts of a node where no task lives.
std::string recover(const std::string& node, const ended_task* task, std::vector<std::string>& done) {
    agent_view view(node, sizeof(ts_tws));
    tws* ws = view.ws();
    if (!ws) return view.error();
    co_sema_handle tables[TC_DIRECTIONS] = {ws->table_sema, 0};
    if (co_open_sema4(ws, TC_RCV_SEMA, &tables[1], 0, 1) != 0 ||
        co_open_secq(ws, TC_MUI_QUEUE.name, &ws->mui_queue, TC_SECQ_COUNT, TC_MUI_QUEUE.element_size,
                     TC_MUI_QUEUE.mode) != 0)
        return std::string("the node lacks ") + TC_RCV_SEMA + " or " + TC_MUI_QUEUE.name;
    services_end_guard guard("recover");

    slots_freed slots;
    std::string err = free_dead_slots(node, ws, task ? task->conn : TC_NO_CONN, slots, done);
    if (!err.empty()) return err;
    // A task that ended by itself and left no slot went out its own way and
    // gave back what it held.
    if (task && !ended_by_signal(task->wait_status) && slots.total == 0) return {};

    err = check_and_repair(ws, tables, done);
    if (!err.empty()) return err;
    if (task && task->router_counted && (ended_by_signal(task->wait_status) || slots.of_conn > 0)) {
        err = give_back_router_counts(view, *task, done);
        if (!err.empty()) return err;
    }
    if (!task && slots.live == 0) zero_counts(ws, tables, done);

    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t c = 0; c < count; ++c) {
        for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
            tc_sema_take(ws, tables[d], "recover", kModule);
            clamp_conversations(ws, c, d, done);
            tc_sema_give(ws, tables[d], "recover", kModule);
        }
        if (ws->ctl->conn[c].conn_type == static_cast<uint8_t>(CONN_TYPE::TCPIP))
            recover_entries(ts_of(ws), c, done);
        else
            free_receive_locks(ws, tables[1], c, done);
    }
    // What was given back leaves the node as a live task would have left it.
    err = check_and_repair(ws, tables, done);
    return err;
}

}  // namespace

bool ended_by_signal(int wait_status) { return WIFSIGNALED(wait_status); }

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
