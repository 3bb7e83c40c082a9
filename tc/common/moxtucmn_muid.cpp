// The MU_ID registry of every connection and direction: entries, next_mu_id,
// and the operations on them; on direction 0 the MU_ID's transmission entry
// is kept in step with its state (moxtucmn_muid_tx.cpp). The lock table, the
// timers and the ZELTCMUI mirror records are parts of their own.
//
// Every index read from the shared segments goes through the bounds-checked
// accessors, and every walk of a list is bounded by the pool size, so that a
// damaged segment ends the task with a fatal internal error instead of a
// wild write or an endless loop.
#include <cstring>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucmn_muid_record.h"
#include "tc/common/moxtucmn_muid_tx.h"
#include "tc/common/moxtucm2_services.h"

namespace {

constexpr char kModule[] = "moxtucmn";
constexpr uint32_t kPollMs = 1000;

// The flags are written under the table semaphore and polled without it
// (tc_muid_reg_flags_now), so every write is one atomic store.
void store_flags(tc_muid_registry& reg, uint16_t flags) {
    __atomic_store_n(&reg.registry_flags, flags, __ATOMIC_RELEASE);
}

// Walks one registry list. The walk may take at most pool_max steps: more
// means the links form a cycle.
struct list_walk {
    tws* ws;
    const char* fn;
    int32_t index;
    uint32_t steps_left;

    list_walk(tws* w, const tc_muid_registry& reg, const char* f) : list_walk(w, reg.first, f) {}
    list_walk(tws* w, int32_t from, const char* f)
        : ws(w), fn(f), index(from), steps_left(w->muid_seg->pool.pool_max) {}
    // The current entry, or null at the end of the list.
    tc_muid_entry* entry() {
        if (index < 0) return nullptr;
        if (steps_left-- == 0) TU_FATAL(ws, fn, kModule);
        tc_muid_entry* e = tc_muid_at(ws, index, fn, kModule);
        if (e->in_use != 1) TU_FATAL(ws, fn, kModule);
        return e;
    }
    void advance(const tc_muid_entry* e) { index = e->next; }
    void back(const tc_muid_entry* e) { index = e->prev; }
};

// The first entry of the list whose MU_ID is `mu_id` or more (TC_NO_ENTRY:
// none). The list is in ascending MU_ID order, so the walk starts from the
// end nearer to `mu_id`: a receiver looks up and adds the newest MU_IDs, a
// sender's reports mostly name the oldest, and neither then walks the
// MU_IDs a long conversation has gathered.
int32_t first_from(tws* ws, const tc_muid_registry& reg, int32_t mu_id, const char* fn) {
    if ((reg.first < 0) != (reg.last < 0)) TU_FATAL(ws, fn, kModule);
    if (reg.first < 0) return TC_NO_ENTRY;
    const int64_t low = tc_muid_at(ws, reg.first, fn, kModule)->mu_id;
    const int64_t high = tc_muid_at(ws, reg.last, fn, kModule)->mu_id;
    if (mu_id - low <= high - mu_id) {
        list_walk walk(ws, reg, fn);
        while (tc_muid_entry* e = walk.entry()) {
            if (e->mu_id >= mu_id) break;
            walk.advance(e);
        }
        return walk.index < 0 ? TC_NO_ENTRY : walk.index;
    }
    int32_t found = TC_NO_ENTRY;
    list_walk walk(ws, reg.last, fn);
    while (tc_muid_entry* e = walk.entry()) {
        if (e->mu_id < mu_id) break;
        found = walk.index;
        walk.back(e);
    }
    return found;
}

}  // namespace

namespace tc_muid_access {

tc_muid_registry& registry_of(tws* ws, uint16_t conn, uint16_t dir, const char* fn) {
    if (conn >= TC_MAX_CONNECTIONS || dir >= TC_DIRECTIONS) TU_FATAL(ws, fn, kModule);
    return ws->muid_seg->registry[conn][dir];
}

// The entry at a caller's index: set, inside the pool, in use and holding the
// MU_ID, else the registry is not what the caller believes.
tc_muid_entry* entry_of(tws* ws, int32_t index, int32_t mu_id, const char* fn) {
    if (index < 0) TU_FATAL(ws, fn, kModule);
    tc_muid_entry* e = tc_muid_at(ws, index, fn, kModule);
    if (e->in_use != 1 || e->mu_id != mu_id) TU_FATAL(ws, fn, kModule);
    return e;
}

}  // namespace tc_muid_access

using tc_muid_access::entry_of;
using tc_muid_access::registry_of;
using tc_muid_access::set_not_ready;
using tc_muid_access::set_ready;
using tc_muid_access::tx_of;

// ---------------------------------------------------------------- entries

void tu_muid_add(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id, uint16_t state, int16_t instance,
                     int32_t tx_index, uint16_t sl_entry_id, const uint8_t sl_entry_key[8], int32_t* index,
                     co_secq_sync record_sync) {
    tc_scope fn(ws, "tu_muid_add");
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    // Checked before the pool entry is taken, so that a refused add changes
    // nothing in the segment.
    if (mu_id < reg.next_mu_id) TU_FATAL(ws, fn, kModule);
    if ((reg.first < 0) != (reg.last < 0)) TU_FATAL(ws, fn, kModule);

    // The entry the new one goes before (-1: at the tail).
    const int32_t before = first_from(ws, reg, mu_id, fn);
    if (before >= 0 && tc_muid_at(ws, before, fn, kModule)->mu_id == mu_id) TU_FATAL(ws, fn, kModule);

    int32_t idx = tc_pool_take(ws, ws->muid_seg->pool, tc_muid_at, fn, kModule);
    if (idx < 0) {
        co_log2(ws, TC_MSG_MUID_POOL_FULL, 0, 0, nullptr, "%s|%hu|%ld", tc_conn_name(ws, conn), dir, mu_id);
        tu_shutdown(ws);
    }
    tc_trace(ws, TC_TRC_STATE, fn, "Adding MU_ID entry : conn %hu dir %hu MU_ID %ld index %ld", conn, dir, mu_id, idx);
    tc_muid_entry* e = tc_muid_at(ws, idx, fn, kModule);
    e->record_id = TC_NO_ELEMENT;
    e->mu_id = mu_id;
    e->state = state;
    e->instance = instance;
    e->tx_index = tx_index;
    e->sl_entry_id = sl_entry_id;
    std::memcpy(e->sl_entry_key, sl_entry_key, sizeof e->sl_entry_key);
    e->timer_start = 0;
    e->timer_next = TC_NO_ENTRY;
    e->timer_prev = TC_NO_ENTRY;
    e->cmuq_index = TC_NO_ENTRY;
    e->sense_code = 0;
    e->conv_failed = 0;
    e->disposition = static_cast<uint16_t>(MU_DISPOSITION::NONE);

    // The record is written before the entry joins the list: a task killed
    // during the write then leaves at most an unlisted pool entry, never a
    // listed entry that next_mu_id has not been moved past.
    tu_muid_write(ws, conn, dir, mu_id, idx, record_sync);
    if (before < 0) {
        tc_list_append(reg.first, reg.last, tc_muid_at, ws, idx, &tc_muid_entry::next, &tc_muid_entry::prev, fn,
                       kModule);
    } else {
        // Only the head may lack a previous entry.
        tc_muid_entry* b = tc_muid_at(ws, before, fn, kModule);
        if ((before == reg.first) != (b->prev < 0)) TU_FATAL(ws, fn, kModule);
        e->next = before;
        e->prev = b->prev;
        if (b->prev >= 0)
            tc_muid_at(ws, b->prev, fn, kModule)->next = idx;
        else
            reg.first = idx;
        b->prev = idx;
    }
    if (tx_index >= 0) tx_of(ws, tx_index, fn)->muid_index = idx;
    if (index) *index = idx;
}

void tu_muid_del(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id, int32_t index) {
    tc_scope fn(ws, "tu_muid_del");
    tc_trace(ws, TC_TRC_STATE, fn, "Deleting MU_ID entry : conn %hu dir %hu MU_ID %ld index %ld", conn, dir, mu_id,
             index);
    if (index < 0) return;
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    tc_muid_entry* e = entry_of(ws, index, mu_id, fn);
    // Both back links are checked before either is cleared.
    tc_tx_entry* tx = e->tx_index >= 0 ? tc_tx_at(ws, e->tx_index, fn, kModule) : nullptr;
    tc_cmuq_entry* q = e->cmuq_index >= 0 ? tc_cmuq_at(ws, e->cmuq_index, fn, kModule) : nullptr;
    if ((tx && tx->muid_index != index) || (q && q->muid_index != index)) TU_FATAL(ws, fn, kModule);
    if (tx) tx->muid_index = TC_NO_ENTRY;
    if (q) q->muid_index = TC_NO_ENTRY;
    tu_muid_no_timer(ws, conn, dir, index);
    tc_list_unlink(reg.first, reg.last, tc_muid_at, ws, index, &tc_muid_entry::next, &tc_muid_entry::prev, fn,
                   kModule);
    uint16_t record_id = e->record_id;
    // A send-side MU_ID whose disposal was begun has that committed before
    // this (its record with the disposition): its record's removal is left
    // to the next sync. A power cut that takes back the removal alone brings
    // the record back with the disposition, and the disposal is finished and
    // the MU_ID purged again, without a query that the partner, purged
    // meanwhile, would answer PURGED.
    const co_secq_sync record_sync = dir == static_cast<uint16_t>(TC_DIRECTION::SEND) &&
                                             e->disposition != static_cast<uint16_t>(MU_DISPOSITION::NONE)
                                         ? co_secq_sync::lazy
                                         : co_secq_sync::now;
    tc_pool_give(ws, ws->muid_seg->pool, tc_muid_at, index, fn, kModule);
    tu_chk_shutdown(ws);
    // An entry whose task ended before its record was first written has none.
    if (record_id != TC_NO_ELEMENT) {
        tc_trace(ws, TC_TRC_STATE, fn, "Deleting MU_ID record : conn %hu dir %hu MU_ID %ld rec %hu", conn, dir, mu_id,
                 record_id);
        uint16_t rc = co_delelt_secq(ws, ws->mui_queue, record_id, record_sync);
        if (rc != 0) {
            co_log2(ws, TC_MSG_MUID_REC_DELETE, 0, 0, nullptr, "%hx|%s|%hu|%ld|%hu", rc, tc_conn_name(ws, conn), dir,
                    mu_id, record_id);
            tu_shutdown(ws);
        }
    }
}

void tu_muid_inc_next(tws* ws, uint16_t conn, uint16_t dir, co_secq_sync sync) {
    tc_scope fn(ws, "tu_muid_inc_next");
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    const int32_t old_next = reg.next_mu_id;
    int32_t n = old_next;
    // The entries below old_next change nothing in either walk.
    const int32_t from = first_from(ws, reg, old_next, fn);
    {
        list_walk walk(ws, from, fn);
        while (tc_muid_entry* e = walk.entry()) {
            if (e->mu_id >= n) {
                if (e->mu_id > n) break;
                n = static_cast<int32_t>(static_cast<uint32_t>(n) + 1);   // no signed overflow at the top
            }
            walk.advance(e);
        }
    }
    reg.next_mu_id = n;
    tc_trace(ws, TC_TRC_STATE, fn, "next_mu_id bumped : conn %hu dir %hu next %ld", conn, dir, n);
    tu_muid_wr_reg(ws, conn, dir, sync);

    // PURGED entries that next_mu_id has now passed are purged by position.
    list_walk walk(ws, from, fn);
    while (tc_muid_entry* e = walk.entry()) {
        int32_t idx = walk.index;
        walk.advance(e);
        if (e->mu_id >= n) break;
        if (e->mu_id >= old_next && e->state == static_cast<uint16_t>(MUID_STATE::PURGED))
            tu_muid_del(ws, conn, dir, e->mu_id, idx);
    }
}

// ---------------------------------------------------------------- operations

uint16_t tu_muid_active(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t held) {
    tc_scope fn(ws, "tu_muid_active");
    if (!held) tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    uint16_t count = 0;
    list_walk walk(ws, reg, fn);
    while (tc_muid_entry* e = walk.entry()) {
        if (e->state != static_cast<uint16_t>(MUID_STATE::NOT_ASSIGNED) &&
            e->state != static_cast<uint16_t>(MUID_STATE::PURGED))
            ++count;
        walk.advance(e);
    }
    if (!held) tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(count, "return data = %hu");
}

uint16_t tu_muid_assign(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t tx_index,
                        uint16_t sl_entry_id, const uint8_t sl_entry_key[8], int32_t* mu_id, int32_t* index) {
    tc_scope fn(ws, "tu_muid_assign");
    // The transmission entry is the caller's; checked before anything is
    // locked or added, so that a refusal leaves the registry as it was.
    if (tx_index < 0) TU_FATAL(ws, fn, kModule);
    tx_of(ws, tx_index, fn);
    tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    int32_t m = reg.next_mu_id;
    while (tu_muid_try_lock(ws, conn, dir, m) != 0) {
        tc_trace(ws, TC_TRC_STATE, fn, "Waiting to lock next MU_ID : conn %hu dir %hu MU_ID %ld", conn, dir, m);
        tc_sema_give(ws, sema, fn, kModule);
        tu_chk_shutdown(ws);
        co_delay(ws, kPollMs);
        tc_sema_take(ws, sema, fn, kModule);
        m = reg.next_mu_id;
    }
    int32_t idx = TC_NO_ENTRY;
    // The MU_ID's record and the registry's are committed here and made
    // durable by the engine's sync before the first byte of the distribution
    // goes out (the TCP/IP layer syncs before every send): a power cut before
    // then takes back both, with the control block that names the MU_ID.
    tu_muid_add(ws, conn, dir, m, static_cast<uint16_t>(MUID_STATE::IN_TRANSIT), 1, tx_index, sl_entry_id,
                sl_entry_key, &idx, co_secq_sync::later);
    tu_muid_inc_next(ws, conn, dir, co_secq_sync::later);
    *mu_id = m;
    *index = idx;
    co_log2(ws, TC_MSG_MUID_ASSIGNED, 0, 0, nullptr, "%s|%ld", tc_conn_name(ws, conn), m);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_muid_find(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t* index) {
    tc_scope fn(ws, "tu_muid_find");
    tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    int32_t found = first_from(ws, reg, mu_id, fn);
    if (found >= 0 && tc_muid_at(ws, found, fn, kModule)->mu_id != mu_id) found = TC_NO_ENTRY;
    *index = found;
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

void tu_muid_inspect(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t index,
                         tc_muid_entry* copy) {
    tc_scope fn(ws, "tu_muid_inspect");
    if (mu_id < 1) TU_FATAL(ws, fn, kModule);
    tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    if (index >= 0) {
        std::memcpy(copy, entry_of(ws, index, mu_id, fn), sizeof *copy);
    } else {
        std::memset(copy, 0, sizeof *copy);
        copy->next_free = TC_NO_ENTRY;
        copy->record_id = TC_NO_ELEMENT;
        copy->next = TC_NO_ENTRY;
        copy->prev = TC_NO_ENTRY;
        copy->mu_id = mu_id;
        copy->state = static_cast<uint16_t>(mu_id < reg.next_mu_id ? MUID_STATE::PURGED : MUID_STATE::NOT_ASSIGNED);
        copy->tx_index = TC_NO_ENTRY;
        copy->sl_entry_id = TC_NO_ELEMENT;
        copy->timer_next = TC_NO_ENTRY;
        copy->timer_prev = TC_NO_ENTRY;
        copy->cmuq_index = TC_NO_ENTRY;
    }
    tc_sema_give(ws, sema, fn, kModule);
}

uint16_t tu_muid_instance(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t index,
                          int16_t instance, int16_t* difference) {
    tc_scope fn(ws, "tu_muid_instance");
    tc_sema_take(ws, sema, fn, kModule);
    registry_of(ws, conn, dir, fn);
    tc_muid_entry* e = index >= 0 ? entry_of(ws, index, mu_id, fn) : nullptr;
    int16_t stored = e ? e->instance : int16_t{0};
    int16_t diff = e ? static_cast<int16_t>(instance - stored) : instance;
    if (diff < 0) {
        co_log2(ws, TC_MSG_MUID_INSTANCE_OLD, 0, 0, nullptr, "%s|%hu|%ld|%hd|%hd", tc_conn_name(ws, conn), dir, mu_id,
                instance, stored);
    } else if (diff > 0 && e && dir == static_cast<uint16_t>(TC_DIRECTION::RECEIVE)) {
        e->instance = instance;
        tu_muid_write(ws, conn, dir, mu_id, index);
        co_log2(ws, TC_MSG_MUID_INSTANCE_STORED, 0, 0, nullptr, "%s|%ld|%hd", tc_conn_name(ws, conn), mu_id, instance);
    }
    *difference = diff;
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_muid_purge(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t held, int32_t mu_id,
                       int32_t index) {
    tc_scope fn(ws, "tu_muid_purge");
    if (!held) tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    tc_muid_entry* e = index >= 0 ? entry_of(ws, index, mu_id, fn) : nullptr;

    // The distribution goes back to waiting (not ready), with its timer.
    if (e && dir == static_cast<uint16_t>(TC_DIRECTION::SEND) && e->tx_index >= 0) {
        tc_tx_entry* tx = tx_of(ws, e->tx_index, fn);
        if (tx->ready_state == static_cast<uint16_t>(TX_READY_STATE::RESUME) ||
            tx->ready_state == static_cast<uint16_t>(TX_READY_STATE::RESEND))
            set_not_ready(ws, conn, tx, fn);
        if (tx->ready_state != static_cast<uint16_t>(TX_READY_STATE::NOT_READY)) TU_FATAL(ws, fn, kModule);
        tu_tx_timer(ws, conn, e->tx_index);
    }

    if (mu_id < reg.next_mu_id) {
        tu_muid_del(ws, conn, dir, mu_id, index);
    } else if (mu_id == reg.next_mu_id || !e) {
        co_log2(ws, TC_MSG_MUID_PURGE_NONE, 0, 0, nullptr, "%s|%hu|%ld", tc_conn_name(ws, conn), dir, mu_id);
    } else {
        e->state = static_cast<uint16_t>(MUID_STATE::PURGED);
        e->sl_entry_id = TC_NO_ELEMENT;
        if (e->tx_index >= 0) tc_tx_at(ws, e->tx_index, fn, kModule)->muid_index = TC_NO_ENTRY;
        e->tx_index = TC_NO_ENTRY;
        e->disposition = static_cast<uint16_t>(MU_DISPOSITION::NONE);
        e->conv_failed = 0;
        tu_muid_no_timer(ws, conn, dir, index);
        tu_muid_write(ws, conn, dir, mu_id, index);
    }
    co_log2(ws, TC_MSG_MUID_PURGED, 0, 0, nullptr, "%s|%hu|%ld", tc_conn_name(ws, conn), dir, mu_id);
    if (!held) tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

// Registers a MU_ID at or above next_mu_id that has no entry yet (receive
// side): a new entry in `state` with the received instance and no
// transmission or secure-list entry; a TERMINATED one starts its timer.
static uint16_t register_new_muid(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id,
                                  int16_t instance, MUID_STATE state, uint32_t msg, int32_t* index,
                                  const char* function) {
    tc_scope fn(ws, function);
    tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    if (mu_id < reg.next_mu_id) TU_FATAL(ws, fn, kModule);
    static const uint8_t no_key[8] = {};
    int32_t idx = TC_NO_ENTRY;
    // Neither record need survive a power cut on its own: the partner hears
    // of the MU_ID only from the receive engine, which makes what it
    // recorded durable before it sends (co_sync_secq); until then a MU_ID
    // that a power cut took back is sent again.
    const bool moves_next = mu_id == reg.next_mu_id;
    tu_muid_add(ws, conn, dir, mu_id, static_cast<uint16_t>(state), instance, TC_NO_ENTRY, TC_NO_ELEMENT, no_key,
                &idx, co_secq_sync::later);
    if (state == MUID_STATE::TERMINATED) tu_muid_timer(ws, conn, dir, idx);
    if (moves_next) tu_muid_inc_next(ws, conn, dir, co_secq_sync::later);
    *index = idx;
    co_log2(ws, msg, 0, 0, nullptr, "%s|%ld", tc_conn_name(ws, conn), mu_id);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_muid_receive(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int16_t instance,
                         int32_t* index) {
    return register_new_muid(ws, conn, dir, sema, mu_id, instance, MUID_STATE::IN_TRANSIT, TC_MSG_MUID_RECEIVED,
                             index, "tu_muid_receive");
}

uint16_t tu_muid_term_nr(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int16_t instance,
                         int32_t* index) {
    return register_new_muid(ws, conn, dir, sema, mu_id, instance, MUID_STATE::TERMINATED, TC_MSG_MUID_TERM_NR,
                             index, "tu_muid_term_nr");
}

uint16_t tc_muid_reg_flags_now(tws* ws, uint16_t conn, uint16_t dir) {
    return __atomic_load_n(&registry_of(ws, conn, dir, "tc_muid_reg_flags_now").registry_flags, __ATOMIC_ACQUIRE);
}

uint16_t tu_muid_reg_flag(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t set_bits,
                          uint16_t clear_bits, uint16_t* old_flags) {
    tc_scope fn(ws, "tu_muid_reg_flag");
    tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    const uint16_t old = reg.registry_flags;
    store_flags(reg, static_cast<uint16_t>((old & ~clear_bits) | set_bits));
    if ((old ^ reg.registry_flags) & REG_RESYNCH_NEEDED) tu_muid_wr_reg(ws, conn, dir);
    if (old_flags) *old_flags = old;
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_muid_reg_insp(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, tc_muid_registry* copy) {
    tc_scope fn(ws, "tu_muid_reg_insp");
    tc_sema_take(ws, sema, fn, kModule);
    std::memcpy(copy, &registry_of(ws, conn, dir, fn), sizeof *copy);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_muid_reset(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t next_mu_id,
                       const uint8_t reset_time[20]) {
    tc_scope fn(ws, "tu_muid_reset");
    if (next_mu_id < 0) TU_FATAL(ws, fn, kModule);
    tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    if (reg.registry_flags & REG_NOT_INITIALISED) {
        co_log2(ws, TC_MSG_REG_INITIALISED, 0, 0, nullptr, "%s|%hu", tc_conn_name(ws, conn), dir);
        reg.registry_record_id = TC_NO_ELEMENT;
        reg.first = reg.last = TC_NO_ENTRY;
        reg.timer_head = reg.timer_tail = TC_NO_ENTRY;
        reg.next_mu_id = 1;
        store_flags(reg, static_cast<uint16_t>(reg.registry_flags & ~REG_NOT_INITIALISED));
    }
    if (next_mu_id == 0) {
        store_flags(reg, static_cast<uint16_t>(reg.registry_flags | REG_RESYNCH_NEEDED));
    } else {
        co_log2(ws, TC_MSG_REG_CLEARED, 0, 0, nullptr, "%s|%hu", tc_conn_name(ws, conn), dir);
        // Every entry must be PURGED; all are checked before the first goes.
        {
            list_walk walk(ws, reg, fn);
            while (tc_muid_entry* e = walk.entry()) {
                if (e->state != static_cast<uint16_t>(MUID_STATE::PURGED)) TU_FATAL(ws, fn, kModule);
                walk.advance(e);
            }
        }
        list_walk walk(ws, reg, fn);
        while (tc_muid_entry* e = walk.entry()) {
            int32_t idx = walk.index;
            walk.advance(e);
            tu_muid_del(ws, conn, dir, e->mu_id, idx);
        }
        if (reg.first >= 0 || reg.last >= 0 || reg.timer_head >= 0 || reg.timer_tail >= 0)
            TU_FATAL(ws, fn, kModule);
        reg.next_mu_id = next_mu_id;
        store_flags(reg, static_cast<uint16_t>(reg.registry_flags & ~REG_RESYNCH_NEEDED));
    }
    if (reset_time) std::memcpy(reg.resynch_stamp, reset_time, sizeof reg.resynch_stamp);
    tu_muid_wr_reg(ws, conn, dir);

    uint16_t stamp[6];
    std::memcpy(stamp, reg.resynch_stamp, sizeof stamp);   // year, month, day, hour, minute, second
    if (next_mu_id == 0)
        co_log2(ws, TC_MSG_REG_RESET_NO_NEXT, 0, 0, nullptr, "%s|%hu|%hu|%hu|%hu|%hu|%hu|%hu", tc_conn_name(ws, conn),
                dir, stamp[0], stamp[1], stamp[2], stamp[3], stamp[4], stamp[5]);
    else
        co_log2(ws, TC_MSG_REG_RESET, 0, 0, nullptr, "%s|%hu|%ld|%hu|%hu|%hu|%hu|%hu|%hu", tc_conn_name(ws, conn), dir,
                next_mu_id, stamp[0], stamp[1], stamp[2], stamp[3], stamp[4], stamp[5]);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_muid_restart(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t index) {
    tc_scope fn(ws, "tu_muid_restart");
    tc_sema_take(ws, sema, fn, kModule);
    registry_of(ws, conn, dir, fn);
    tc_muid_entry* e = entry_of(ws, index, mu_id, fn);
    // A restart is only for a suspended MU_ID that waits for nothing.
    if (e->tx_index < 0 || e->timer_start != 0) TU_FATAL(ws, fn, kModule);
    if (tx_of(ws, e->tx_index, fn)->timer_start != 0) TU_FATAL(ws, fn, kModule);
    e->instance = static_cast<int16_t>(e->instance + 1);
    e->state = static_cast<uint16_t>(MUID_STATE::IN_TRANSIT);
    e->disposition = static_cast<uint16_t>(MU_DISPOSITION::NONE);
    e->conv_failed = 0;
    e->sense_code = 0;
    tu_muid_write(ws, conn, dir, mu_id, index);
    co_log2(ws, TC_MSG_MUID_RESTARTED, 0, 0, nullptr, "%s|%ld|%hd", tc_conn_name(ws, conn), mu_id, e->instance);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_muid_update(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t index,
                        uint16_t mask, const tc_muid_entry* source) {
    tc_scope fn(ws, "tu_muid_update");
    if (index < 0) TU_FATAL(ws, fn, kModule);
    const bool send_side = dir == static_cast<uint16_t>(TC_DIRECTION::SEND);
    if (mask & MUID_UPD_STATE) {
        // Refused before anything changes.
        if (source->state < 1 || source->state >= MUID_STATE_COUNT) TU_FATAL(ws, fn, kModule);
        if (send_side && (mask & MUID_UPD_TX_INDEX)) TU_FATAL(ws, fn, kModule);
    }
    tc_sema_take(ws, sema, fn, kModule);
    registry_of(ws, conn, dir, fn);
    tc_muid_entry* e = entry_of(ws, index, mu_id, fn);
    // A suspended MU_ID on the send side must keep its distribution.
    if ((mask & MUID_UPD_STATE) && send_side && source->state == static_cast<uint16_t>(MUID_STATE::SUSPENDED) &&
        e->tx_index < 0)
        TU_FATAL(ws, fn, kModule);
    if (mask & MUID_UPD_STATE) e->state = source->state;
    if (mask & MUID_UPD_INSTANCE) e->instance = source->instance;
    if (mask & MUID_UPD_TX_INDEX) e->tx_index = source->tx_index;
    if (mask & MUID_UPD_SL_ENTRY) {
        e->sl_entry_id = source->sl_entry_id;
        std::memcpy(e->sl_entry_key, source->sl_entry_key, sizeof e->sl_entry_key);
    }
    if (mask & MUID_UPD_SENSE) e->sense_code = source->sense_code;
    if (mask & MUID_UPD_CONV_FAILED) e->conv_failed = source->conv_failed;
    if (mask & MUID_UPD_DISPOSITION) e->disposition = source->disposition;

    if (mask & MUID_UPD_STATE) {
        const auto state = static_cast<MUID_STATE>(e->state);
        const bool runs = state >= MUID_STATE::TRANSFER_PENDING || (state == MUID_STATE::SUSPENDED && !send_side);
        if (runs)
            tu_muid_timer(ws, conn, dir, index);
        else
            tu_muid_no_timer(ws, conn, dir, index);
        if (send_side && e->tx_index >= 0) {
            tc_tx_entry* tx = tx_of(ws, e->tx_index, fn);
            if (state != MUID_STATE::TRANSFER_PENDING &&
                tx->ready_state == static_cast<uint16_t>(TX_READY_STATE::RESEND))
                set_not_ready(ws, conn, tx, fn);
            if (state == MUID_STATE::SUSPENDED && tx->ready_state == static_cast<uint16_t>(TX_READY_STATE::NOT_READY))
                set_ready(ws, conn, tx, TX_READY_STATE::RESUME, fn);
            tu_tx_no_timer(ws, conn, e->tx_index);
        }
        co_log2(ws, TC_MSG_MUID_STATE, 0, 0, nullptr, "%s|%hu|%ld|%s", tc_conn_name(ws, conn), dir, mu_id,
                muid_state_name(e->state));
    }
    // A MU_ID's record need not be durable before the engine tells its
    // partner anything: both engines make what they recorded durable before
    // every send (co_sync_secq), and a power cut keeps a prefix of the
    // commits. Until the partner hears, a state that a power cut took back is
    // queried or sent again (a record left IN TRANSIT gets a CQMU whose answer
    // decides: purge, restart or resend). The routing notice, synced, carries
    // the records of the hand-over before routing sees the distribution.
    //
    // TRANSFER PENDING on the send side (the last piece is going out) need
    // not survive a power cut even after the partner heard: the recovery
    // treats the record left IN TRANSIT as it treats a TRANSFER PENDING one.
    const bool lazy = send_side && (mask & MUID_UPD_STATE) &&
                      e->state == static_cast<uint16_t>(MUID_STATE::TRANSFER_PENDING);
    tu_muid_write(ws, conn, dir, mu_id, index, lazy ? co_secq_sync::lazy : co_secq_sync::later);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

// ---------------------------------------------------------------- code conversion

TC_EVENT tu_muid_toevent(tws* ws, uint16_t state) {
    tc_scope fn(ws, "tu_muid_toevent");
    TC_EVENT event = TC_NO_INPUT;
    switch (static_cast<MUID_STATE>(state)) {
        case MUID_STATE::NOT_ASSIGNED:
            event = ws->dir == static_cast<uint16_t>(TC_DIRECTION::SEND) ? TC_REG_NOT_ASSIGNED : TC_REG_NOT_RECEIVED;
            break;
        case MUID_STATE::IN_TRANSIT: event = TC_REG_IN_TRANSIT; break;
        case MUID_STATE::SUSPENDED: event = TC_REG_SUSPENDED; break;
        case MUID_STATE::PURGED: event = TC_REG_PURGED; break;
        case MUID_STATE::TRANSFER_PENDING: event = TC_REG_TRANSFER_PENDING; break;
        case MUID_STATE::TERMINATION_PENDING: event = TC_REG_TERMINATION_PENDING; break;
        case MUID_STATE::RETRY_PENDING: event = TC_REG_RETRY_PENDING; break;
        case MUID_STATE::CQMU_PENDING: event = TC_REG_CQMU_PENDING; break;
        case MUID_STATE::COMPLETED: event = TC_REG_COMPLETED; break;
        case MUID_STATE::TERMINATED: event = TC_REG_TERMINATED; break;
        default: TU_FATAL(ws, fn, kModule);
    }
    return fn.ret(event);
}

uint16_t tu_muid_tostate(tws* ws, TC_EVENT event) {
    tc_scope fn(ws, "tu_muid_tostate");
    MUID_STATE state = MUID_STATE::INVALID;
    switch (event) {
        case TC_REG_IN_TRANSIT: state = MUID_STATE::IN_TRANSIT; break;
        case TC_REG_NOT_RECEIVED:
        case TC_REG_NOT_ASSIGNED: state = MUID_STATE::NOT_ASSIGNED; break;
        case TC_REG_TRANSFER_PENDING: state = MUID_STATE::TRANSFER_PENDING; break;
        case TC_REG_CQMU_PENDING: state = MUID_STATE::CQMU_PENDING; break;
        case TC_REG_TERMINATION_PENDING: state = MUID_STATE::TERMINATION_PENDING; break;
        case TC_REG_RETRY_PENDING: state = MUID_STATE::RETRY_PENDING; break;
        case TC_REG_SUSPENDED: state = MUID_STATE::SUSPENDED; break;
        case TC_REG_PURGED: state = MUID_STATE::PURGED; break;
        case TC_REG_COMPLETED: state = MUID_STATE::COMPLETED; break;
        case TC_REG_TERMINATED: state = MUID_STATE::TERMINATED; break;
        default: TU_FATAL(ws, fn, kModule);
    }
    return fn.ret(static_cast<uint16_t>(state));
}
