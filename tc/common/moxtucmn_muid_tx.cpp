// The transmission entries that MU_IDs of the send direction link to, and
// their ready state in their connection's priority queue.
#include "tc/common/moxtucmn_muid_tx.h"
#include "tc/common/moxtucm2_services.h"

namespace {

constexpr char kModule[] = "moxtucmn";

// The priority queue of a transmission entry whose ready state changes; the
// entry must belong to the caller's connection.
tc_tx_prty_queue& ready_queue(tws* ws, uint16_t conn, const tc_tx_entry* tx, const char* fn) {
    if (tx->conn != conn || conn >= TC_MAX_CONNECTIONS || tx->prty_slot >= TC_PRIORITY_SLOTS)
        TU_FATAL(ws, fn, kModule);
    return ws->txlist->conn[conn].prty[tx->prty_slot];
}

}  // namespace

namespace tc_muid_access {

// A linked transmission entry: inside the pool and in use.
tc_tx_entry* tx_of(tws* ws, int32_t tx_index, const char* fn) {
    tc_tx_entry* tx = tc_tx_at(ws, tx_index, fn, kModule);
    if (tx->in_use != 1) TU_FATAL(ws, fn, kModule);
    return tx;
}

void set_not_ready(tws* ws, uint16_t conn, tc_tx_entry* tx, const char* fn) {
    tc_tx_prty_queue& q = ready_queue(ws, conn, tx, fn);
    if (q.ready_count == 0) TU_FATAL(ws, fn, kModule);
    tx->ready_state = static_cast<uint16_t>(TX_READY_STATE::NOT_READY);
    --q.ready_count;
}

void set_ready(tws* ws, uint16_t conn, tc_tx_entry* tx, TX_READY_STATE state, const char* fn) {
    tc_tx_prty_queue& q = ready_queue(ws, conn, tx, fn);
    if (q.ready_count >= q.count) TU_FATAL(ws, fn, kModule);
    tx->ready_state = static_cast<uint16_t>(state);
    ++q.ready_count;
}

}  // namespace tc_muid_access
