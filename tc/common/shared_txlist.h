// The transmission-list segment MOXTCTXS: per connection the priority queues
// of distributions to send, and the pool of transmission entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tc/common/shared_base.h"

// ---------------------------------------------------------------- transmission lists

struct tc_tx_prty_queue {
    int32_t first;
    int32_t last;
    uint16_t count;
    uint16_t ready_count;   // entries whose TX_READY_STATE is not 0
};
static_assert(sizeof(tc_tx_prty_queue) == 12);
static_assert(offsetof(tc_tx_prty_queue, last) == 4);
static_assert(offsetof(tc_tx_prty_queue, count) == 8);
static_assert(offsetof(tc_tx_prty_queue, ready_count) == 10);

struct tc_tx_conn_lists {
    tc_tx_prty_queue prty[TC_PRIORITY_SLOTS];
    int32_t timer_head;
    int32_t timer_tail;
};
static_assert(sizeof(tc_tx_conn_lists) == 224);
static_assert(offsetof(tc_tx_conn_lists, timer_head) == 216);
static_assert(offsetof(tc_tx_conn_lists, timer_tail) == 220);

struct tc_tx_entry {
    uint16_t in_use;
    uint8_t reserved_2[2];
    int32_t next_free;
    uint16_t taken;          // 1 while a send task has taken the entry
    uint8_t reserved_10[2];
    int32_t next;
    int32_t prev;
    uint16_t conn;
    uint16_t prty_slot;
    uint16_t sl_entry_id;
    uint16_t ready_state;    // TX_READY_STATE
    uint16_t attempts;
    uint8_t reserved_30[2];
    uint32_t timer_start;    // seconds since 1970, 0 no timer
    int32_t timer_next;
    int32_t timer_prev;
    int32_t muid_index;
};
static_assert(sizeof(tc_tx_entry) == 48);
static_assert(offsetof(tc_tx_entry, next_free) == 4);
static_assert(offsetof(tc_tx_entry, taken) == 8);
static_assert(offsetof(tc_tx_entry, next) == 12);
static_assert(offsetof(tc_tx_entry, prev) == 16);
static_assert(offsetof(tc_tx_entry, conn) == 20);
static_assert(offsetof(tc_tx_entry, prty_slot) == 22);
static_assert(offsetof(tc_tx_entry, sl_entry_id) == 24);
static_assert(offsetof(tc_tx_entry, ready_state) == 26);
static_assert(offsetof(tc_tx_entry, attempts) == 28);
static_assert(offsetof(tc_tx_entry, timer_start) == 32);
static_assert(offsetof(tc_tx_entry, timer_next) == 36);
static_assert(offsetof(tc_tx_entry, timer_prev) == 40);
static_assert(offsetof(tc_tx_entry, muid_index) == 44);

// The fixed head of the segment; pool.pool_max tc_tx_entry follow it.
struct tc_txlist_segment {
    tc_tx_conn_lists conn[TC_MAX_CONNECTIONS];
    tc_pool_header pool;
};
static_assert(std::is_standard_layout_v<tc_txlist_segment>);
static_assert(offsetof(tc_txlist_segment, pool) == 179200);
constexpr uint32_t TC_TXLIST_ENTRIES_OFFSET = sizeof(tc_txlist_segment);
static_assert(TC_TXLIST_ENTRIES_OFFSET == 179212);
static_assert(TC_TXLIST_ENTRIES_OFFSET % alignof(tc_tx_entry) == 0);

[[nodiscard]] constexpr uint32_t tc_txlist_segment_size(uint16_t pool_max) {
    return TC_TXLIST_ENTRIES_OFFSET + uint32_t{pool_max} * sizeof(tc_tx_entry);
}
static_assert(tc_txlist_segment_size(65535) == 179212 + 65535u * 48);

// Entry i of the pool. The caller has checked i against the pool's
// pool_max (links come from shared memory and may be damaged).
[[nodiscard]] inline tc_tx_entry* tc_tx_entry_at(tc_txlist_segment* seg, int32_t i) {
    return reinterpret_cast<tc_tx_entry*>(reinterpret_cast<uint8_t*>(seg) + TC_TXLIST_ENTRIES_OFFSET) + i;
}
[[nodiscard]] inline const tc_tx_entry* tc_tx_entry_at(const tc_txlist_segment* seg, int32_t i) {
    return reinterpret_cast<const tc_tx_entry*>(reinterpret_cast<const uint8_t*>(seg) + TC_TXLIST_ENTRIES_OFFSET) + i;
}
