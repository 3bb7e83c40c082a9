// The recovery's part for the send side: MU_ID locks of ended holders
// freed, and each MU_ID and transmission entry that no live task holds
// settled as the send engine's own operations would (queried, resumed,
// given back, or its disposal finished).
#include <cstring>
#include <string>
#include <vector>

#include "admin/recover_parts.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/send/moxtsdsp.h"

namespace zelnode::recovery {
namespace {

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
        tu_sl_update(ws, ws->seq_queue, ws->sl_entry_buf, ws->sl_entry_len, m.sl_entry_id);
        done.push_back(text("connection %u MU_ID %d: its control block names it", unsigned{conn}, m.mu_id));
    }
    ws->sl_entry_len = 0;
}

// An instance that was going out when this node's agent died ended by no
// fault of the partner's: the records count it beside its control block,
// so that it spends no retry. Written before the state leaves IN TRANSIT and
// counted once per instance, so that a recovery ended half way and run
// again counts it once. A count kept under an earlier MU_ID of the entry
// counts nothing for this one.
void note_local_death(tws* ws, uint16_t conn, const tc_muid_entry& m, std::vector<std::string>& done) {
    if (load_block(ws, m) == 0) return;
    const ds_control_block* cb = tc_sl_cb(ws);
    const uint16_t instance = static_cast<uint16_t>(m.instance);
    co_local_deaths deaths = cb->entry_mu_id == m.mu_id ? tc_sl_deaths(ws) : co_local_deaths{};
    if (cb->entry_mu_id == m.mu_id && !(deaths.count > 0 && deaths.instance == instance)) {
        deaths = {m.mu_id, static_cast<uint16_t>(deaths.count + 1), instance};
        tc_sl_put_deaths(ws, deaths);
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

// Whether the step still stands, judged again under the table semaphore
// just before it is carried out: the MU_ID is where the walk found it, as
// it was, and no live task has locked it since. If so it is locked for this
// recovery, so that no task takes it up while the step is carried out (a
// recovery killed meanwhile leaves a lock the next taker takes over).
bool still_stands(tws* ws, uint16_t conn, const muid_step& s) {
    static const char fn[] = "still_stands";
    tc_sema_take(ws, ws->table_sema, fn, kModule);
    const tc_muid_entry& m = *tc_muid_at(ws, s.muid_index, fn, kModule);
    const tc_tx_entry* tx = m.tx_index >= 0 ? tc_tx_at(ws, m.tx_index, fn, kModule) : nullptr;
    bool stands = m.in_use == 1 && m.mu_id == s.entry.mu_id && m.state == s.entry.state &&
                  m.instance == s.entry.instance && m.disposition == s.entry.disposition &&
                  m.tx_index == s.entry.tx_index && m.sl_entry_id == s.entry.sl_entry_id &&
                  (m.cmuq_index < 0) == (s.entry.cmuq_index < 0) && (tx && tx->taken) == s.taken;
    stands = stands && tu_muid_try_lock(ws, conn, kSend, m.mu_id) == 0;
    tc_sema_give(ws, ws->table_sema, fn, kModule);
    return stands;
}

}  // namespace

void recover_entries(const std::string& node, ts_tws* ts, uint16_t conn, std::vector<std::string>& done) {
    const recovery_lock lock(node);
    if (!lock.error().empty()) {
        done.push_back(text("connection %u: entries left to the next recovery: %s", unsigned{conn},
                            lock.error().c_str()));
        return;
    }
    tws* ws = ts_common(ts);
    for (const muid_step& s : walk_connection(node, ws, conn, done)) {
        if (!still_stands(ws, conn, s)) {
            done.push_back(text("connection %u MU_ID %d: changed since it was looked at; left as it is now",
                                unsigned{conn}, s.entry.mu_id));
            continue;
        }
        carry_out(ts, conn, s, done);
        tu_muid_unlock(ws, conn, kSend, ws->table_sema, s.entry.mu_id);
    }
}

}  // namespace zelnode::recovery
