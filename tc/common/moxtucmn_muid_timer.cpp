// The timers of MU_ID entries and of transmission entries: each runs from
// its start time on its list, oldest first.
#include <ctime>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"

namespace {

// Keeps two kinds of timer lists, one per registry for MU_ID entries and one per connection for
// transmission entries. A nonzero timer_start marks an entry as being on its list, so the field
// and the links must change together. Setting a MU_ID timer again restarts it, while setting a
// running transmission timer leaves it alone.
constexpr char kModule[] = "moxtucmn";

// Whole seconds: entries started within the same second get equal times, and just their place in
// the list tells which came first.
uint32_t now_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

using tc_muid_access::registry_of;

// ---------------------------------------------------------------- timers

void tu_muid_no_timer(tws* ws, uint16_t conn, uint16_t dir, int32_t index) {
    tc_scope fn(ws, "tu_muid_no_timer");
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    tc_muid_entry* e = tc_muid_at(ws, index, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn, "Resetting MU_ID entry timer : conn %hu dir %hu MU_ID %ld idx %hu", conn, dir,
             e->mu_id, static_cast<uint16_t>(index));
    // Zero means that the entry is on no list, so unlinking is skipped and a repeated call changes
    // nothing.
    if (e->timer_start != 0) {
        e->timer_start = 0;
        tc_list_unlink(reg.timer_head, reg.timer_tail, tc_muid_at, ws, index, &tc_muid_entry::timer_next,
                       &tc_muid_entry::timer_prev, fn, kModule);
    }
}

void tu_muid_timer(tws* ws, uint16_t conn, uint16_t dir, int32_t index) {
    tc_scope fn(ws, "tu_muid_timer");
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    // Must come before the append: a running entry would otherwise be linked twice. It also moves
    // the entry to the tail, so with A started at 100 and B at 105, setting A again at 110 gives
    // the order B, A.
    tu_muid_no_timer(ws, conn, dir, index);
    tc_muid_entry* e = tc_muid_at(ws, index, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn, "Setting MU_ID entry timer : conn %hu dir %hu MU_ID %ld idx %hu", conn, dir,
             e->mu_id, static_cast<uint16_t>(index));
    e->timer_start = now_seconds();
    tc_list_append(reg.timer_head, reg.timer_tail, tc_muid_at, ws, index, &tc_muid_entry::timer_next,
                   &tc_muid_entry::timer_prev, fn, kModule);
}

void tu_tx_timer(tws* ws, uint16_t conn, int32_t tx_index) {
    tc_scope fn(ws, "tu_tx_timer");
    if (conn >= TC_MAX_CONNECTIONS) TU_FATAL(ws, fn, kModule);
    tc_tx_entry* tx = tc_tx_at(ws, tx_index, fn, kModule);
    // A running timer keeps its first start and its place: set at 100 and again at 130, it still
    // counts from 100. To restart it, tu_tx_no_timer must be called first.
    if (tx->timer_start == 0) {
        tc_trace(ws, TC_TRC_STATE, fn, "Setting transmission list entry timer : conn %hu idx %hu", conn,
                 static_cast<uint16_t>(tx_index));
        tx->timer_start = now_seconds();
        tc_tx_conn_lists& lists = ws->txlist->conn[conn];
        tc_list_append(lists.timer_head, lists.timer_tail, tc_tx_at, ws, tx_index, &tc_tx_entry::timer_next,
                       &tc_tx_entry::timer_prev, fn, kModule);
    }
}

void tu_tx_no_timer(tws* ws, uint16_t conn, int32_t tx_index) {
    tc_scope fn(ws, "tu_tx_no_timer");
    if (conn >= TC_MAX_CONNECTIONS) TU_FATAL(ws, fn, kModule);
    tc_tx_entry* tx = tc_tx_at(ws, tx_index, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn, "Resetting transmission list entry timer : conn %hu idx %hu", conn,
             static_cast<uint16_t>(tx_index));
    if (tx->timer_start != 0) {
        // Clearing the start is what lets a later tu_tx_timer append the entry again.
        tx->timer_start = 0;
        tc_tx_conn_lists& lists = ws->txlist->conn[conn];
        tc_list_unlink(lists.timer_head, lists.timer_tail, tc_tx_at, ws, tx_index, &tc_tx_entry::timer_next,
                       &tc_tx_entry::timer_prev, fn, kModule);
    }
}
