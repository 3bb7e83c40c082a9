// Transmission lists: adding, releasing, resending and removing the entries
// of a connection's priority queues in MOXTCTXS.
//
// Queues, entries and MU_ID links are guarded by the send direction's table
// semaphore, the pool by MOXNGFRS inside it. Everything read back from the
// segment (indexes, the priority slot, the connection, the counts) is checked
// before it is used, and before anything is changed: a fatal internal error
// ends the process at once and leaves the segment as it is, so a half-done
// change would stay behind for every other task.
#include "tc/common/moxtucm2_txlist.h"

#include <ctime>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"

namespace {

constexpr char kModule[] = "moxtucm2";

// An entry that the caller names: in use and of the caller's connection.
tc_tx_entry* named_entry(tws* ws, uint16_t conn, int32_t index, const char* fn) {
    tc_tx_entry* e = tc_tx_at(ws, index, fn, kModule);
    if (e->in_use == 0 || e->conn != conn || e->prty_slot >= TC_PRIORITY_SLOTS) tu_fatal(ws, fn, kModule, __LINE__);
    return e;
}

// The MU_ID entry a transmission entry links to must link back to it.
tc_muid_entry* linked_muid(tws* ws, const tc_tx_entry* e, int32_t index, const char* fn) {
    tc_muid_entry* mu = tc_muid_at(ws, e->muid_index, fn, kModule);
    if (mu->in_use == 0 || mu->tx_index != index) tu_fatal(ws, fn, kModule, __LINE__);
    return mu;
}

}  // namespace

uint16_t tu_prty_idx(tws* ws, uint8_t priority) {
    tc_scope fn(ws, "tu_prty_idx");
    for (uint16_t slot = 0; slot < TC_PRIORITY_SLOTS; ++slot)
        if (TC_PRIORITY_TABLE[slot] == priority) return fn.ret(slot);
    tu_fatal(ws, fn, kModule, __LINE__);
}

int32_t tc_tx_add_held(tws* ws, uint16_t conn, uint16_t slot, uint16_t sl_entry_id) {
    tc_scope fn(ws, "tc_tx_add_held");
    if (conn >= TC_MAX_CONNECTIONS || slot >= TC_PRIORITY_SLOTS) tu_fatal(ws, fn, kModule, __LINE__);
    tc_tx_prty_queue& q = ws->txlist->conn[conn].prty[slot];
    // Refused before the pool entry is taken.
    if (q.count == UINT16_MAX || q.ready_count == UINT16_MAX) tu_fatal(ws, fn, kModule, __LINE__);
    int32_t index = tc_pool_take(ws, ws->txlist->pool, tc_tx_at, fn, kModule);
    if (index < 0) return fn.ret(index, "return data = %ld");
    tc_trace(ws, TC_TRC_STATE, fn, "adding transmission list entry : conn %hu priority %u index %ld sl entry id %hu",
             conn, unsigned{TC_PRIORITY_TABLE[slot]}, index, sl_entry_id);
    tc_tx_entry* e = tc_tx_at(ws, index, fn, kModule);
    e->taken = 0;
    e->sl_entry_id = sl_entry_id;
    e->ready_state = static_cast<uint16_t>(TX_READY_STATE::NEW);
    e->attempts = 0;
    e->timer_start = 0;
    e->timer_next = TC_NO_ENTRY;
    e->timer_prev = TC_NO_ENTRY;
    e->muid_index = TC_NO_ENTRY;
    e->conn = conn;
    e->prty_slot = slot;
    // Linked before it is counted: a task dying in between leaves counts that
    // are short, never counts of an entry that is not there.
    tc_list_append(q.first, q.last, tc_tx_at, ws, index, &tc_tx_entry::next, &tc_tx_entry::prev, fn, kModule);
    ++q.count;
    ++q.ready_count;
    return fn.ret(index, "return data = %ld");
}

uint16_t tu_tx_add(tws* ws, uint16_t conn, co_sema_handle sema, uint8_t priority, uint16_t sl_entry_id) {
    tc_scope fn(ws, "tu_tx_add");
    if (conn >= TC_MAX_CONNECTIONS) tu_fatal(ws, fn, kModule, __LINE__);
    uint16_t slot = tu_prty_idx(ws, priority);   // before anything is taken

    tc_sema_take(ws, sema, fn, kModule);
    if (tc_tx_add_held(ws, conn, slot, sl_entry_id) < 0)
        co_log2(ws, TC_MSG_TX_POOL_FULL, 0, 0, nullptr, "%s", tc_conn_name(ws, conn));
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_tx_chk(tws* ws, int16_t* free_entries) {
    tc_scope fn(ws, "tu_tx_chk");
    tc_sema_take(ws, ws->frs_sema, fn, kModule);
    *free_entries = static_cast<int16_t>(ws->txlist->pool.pool_max - ws->txlist->pool.pool_used);
    tc_sema_give(ws, ws->frs_sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_tx_release(tws* ws, uint16_t conn, co_sema_handle sema, int32_t index) {
    tc_scope fn(ws, "tu_tx_release");
    // The connection of an entry in use never changes: it may be compared
    // before the semaphore is taken.
    if (index < 0 || tc_tx_at(ws, index, fn, kModule)->conn != conn) tu_fatal(ws, fn, kModule, __LINE__);
    tc_trace(ws, TC_TRC_STATE, fn, "releasing transmission list entry : conn %hu index %ld", conn, index);

    tc_sema_take(ws, sema, fn, kModule);
    tc_tx_entry* e = named_entry(ws, conn, index, fn);
    if (e->taken == 0) tu_fatal(ws, fn, kModule, __LINE__);
    e->taken = 0;
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_tx_remove(tws* ws, uint16_t conn, co_sema_handle sema, uint16_t held, int32_t index) {
    tc_scope fn(ws, "tu_tx_remove");
    if (index < 0) tu_fatal(ws, fn, kModule, __LINE__);
    tc_trace(ws, TC_TRC_STATE, fn, "removing transmission list entry : conn %hu index %ld", conn, index);

    if (held == 0) tc_sema_take(ws, sema, fn, kModule);
    tc_tx_entry* e = named_entry(ws, conn, index, fn);
    tc_tx_prty_queue& q = ws->txlist->conn[conn].prty[e->prty_slot];
    // Without a predecessor it must be the queue's head, without a successor
    // its tail; otherwise it is linked into another queue.
    if ((e->prev < 0 && q.first != index) || (e->next < 0 && q.last != index) || q.count == 0)
        tu_fatal(ws, fn, kModule, __LINE__);
    if (e->ready_state != 0 && q.ready_count == 0) tu_fatal(ws, fn, kModule, __LINE__);
    tc_muid_entry* mu = e->muid_index >= 0 ? linked_muid(ws, e, index, fn) : nullptr;

    tu_tx_no_timer(ws, conn, index);
    if (mu != nullptr) {
        mu->tx_index = TC_NO_ENTRY;
        e->muid_index = TC_NO_ENTRY;
    }
    tc_list_unlink(q.first, q.last, tc_tx_at, ws, index, &tc_tx_entry::next, &tc_tx_entry::prev, fn, kModule);
    --q.count;
    if (e->ready_state != 0) --q.ready_count;
    if (q.ready_count > q.count) tu_fatal(ws, fn, kModule, __LINE__);
    tc_pool_give(ws, ws->txlist->pool, tc_tx_at, index, fn, kModule);
    if (held == 0) tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_tx_resend(tws* ws, uint16_t conn, co_sema_handle sema, int32_t index) {
    tc_scope fn(ws, "tu_tx_resend");
    if (index < 0) tu_fatal(ws, fn, kModule, __LINE__);

    tc_sema_take(ws, sema, fn, kModule);
    tc_tx_entry* e = named_entry(ws, conn, index, fn);
    if (e->muid_index < 0) tu_fatal(ws, fn, kModule, __LINE__);
    linked_muid(ws, e, index, fn);
    tc_tx_prty_queue& q = ws->txlist->conn[conn].prty[e->prty_slot];
    // Callers resend a taken entry (ready state 0). Should one already be
    // ready, it is counted once only: the count must match the entries.
    if (e->ready_state == 0) ++q.ready_count;
    e->ready_state = static_cast<uint16_t>(TX_READY_STATE::RESEND);
    if (q.ready_count > q.count) tu_fatal(ws, fn, kModule, __LINE__);
    tu_muid_no_timer(ws, conn, static_cast<uint16_t>(TC_DIRECTION::SEND), e->muid_index);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

void tc_tx_renew_held(tws* ws, uint16_t conn, int32_t index, const char* function, const char* module) {
    tc_tx_entry* e = tc_tx_at(ws, index, function, module);
    if (e->in_use == 0 || e->conn != conn || e->prty_slot >= TC_PRIORITY_SLOTS ||
        e->ready_state != static_cast<uint16_t>(TX_READY_STATE::NOT_READY))
        tu_fatal(ws, function, module, __LINE__);
    tc_tx_prty_queue& q = ws->txlist->conn[conn].prty[e->prty_slot];
    if (q.ready_count >= q.count) tu_fatal(ws, function, module, __LINE__);
    e->ready_state = static_cast<uint16_t>(TX_READY_STATE::NEW);
    ++q.ready_count;
    tu_tx_no_timer(ws, conn, index);
}

uint32_t tc_tx_expire_timers(tws* ws, uint16_t conn, co_sema_handle sema, uint32_t min_age) {
    tc_scope fn(ws, "tc_tx_expire_timers");
    if (conn >= TC_MAX_CONNECTIONS) tu_fatal(ws, fn, kModule, __LINE__);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    uint32_t renewed = 0;
    tc_sema_take(ws, sema, fn, kModule);
    // Stopping a timer unlinks the entry: the next one is read first. The
    // walk is bounded by the pool, so a broken list cannot hold it for ever.
    int32_t index = ws->txlist->conn[conn].timer_head;
    for (uint32_t steps = 0; index >= 0 && steps < ws->txlist->pool.pool_max; ++steps) {
        tc_tx_entry* e = tc_tx_at(ws, index, fn, kModule);
        const int32_t next = e->timer_next;
        const bool due = e->timer_start != 0 && now - e->timer_start >= min_age;
        if (due && e->in_use != 0 && e->taken == 0 && e->muid_index < 0 &&
            e->ready_state == static_cast<uint16_t>(TX_READY_STATE::NOT_READY)) {
            tc_trace(ws, TC_TRC_STATE, fn, "retry timer expired : conn %hu index %ld", conn, index);
            tc_tx_renew_held(ws, conn, index, fn, kModule);
            ++renewed;
        }
        index = next;
    }
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(renewed);
}
