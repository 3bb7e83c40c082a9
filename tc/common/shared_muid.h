// The MU_ID segment MOXTCMUS: the lock table, the registry of each
// connection and direction, and the pool of MU_ID entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tc/common/shared_base.h"

// ---------------------------------------------------------------- MU_ID registry

struct tc_muid_lock_table {
    int32_t slot[TC_MAX_CONNECTIONS][TC_DIRECTIONS][TC_LOCK_SLOTS];   // locked MU_IDs, 0 free
};
static_assert(sizeof(tc_muid_lock_table) == 64000);

struct tc_muid_registry {
    uint16_t registry_record_id;   // element id of its tc_registry_record, TC_NO_ELEMENT none
    uint16_t registry_flags;       // REG_* bits
    uint8_t resynch_stamp[20];     // nine i16 date-time fields and two bytes
    int32_t next_mu_id;
    int32_t first;                 // list in ascending MU_ID order
    int32_t last;
    int32_t timer_head;
    int32_t timer_tail;
};
static_assert(sizeof(tc_muid_registry) == 44);
static_assert(offsetof(tc_muid_registry, registry_flags) == 2);
static_assert(offsetof(tc_muid_registry, resynch_stamp) == 4);
static_assert(offsetof(tc_muid_registry, next_mu_id) == 24);
static_assert(offsetof(tc_muid_registry, first) == 28);
static_assert(offsetof(tc_muid_registry, last) == 32);
static_assert(offsetof(tc_muid_registry, timer_head) == 36);
static_assert(offsetof(tc_muid_registry, timer_tail) == 40);

// A registry as the node's creator leaves it: never initialised, empty.
[[nodiscard]] constexpr tc_muid_registry tc_fresh_registry() {
    tc_muid_registry r{};
    r.registry_record_id = TC_NO_ELEMENT;
    r.registry_flags = REG_NOT_INITIALISED;
    r.next_mu_id = 1;
    r.first = r.last = r.timer_head = r.timer_tail = TC_NO_ENTRY;
    return r;
}

struct tc_muid_entry {
    uint16_t in_use;
    uint8_t reserved_2[2];
    int32_t next_free;
    uint16_t record_id;        // element id of its tc_muid_record, TC_NO_ELEMENT not written
    uint8_t reserved_10[2];
    int32_t next;
    int32_t prev;
    int32_t mu_id;
    uint16_t state;            // MUID_STATE
    int16_t instance;
    int32_t tx_index;
    uint16_t sl_entry_id;
    uint8_t reserved_34[2];
    uint8_t sl_entry_key[8];
    uint32_t timer_start;
    int32_t timer_next;
    int32_t timer_prev;
    int32_t cmuq_index;
    uint32_t sense_code;
    uint16_t conv_failed;
    uint16_t disposition;      // MU_DISPOSITION
};
static_assert(sizeof(tc_muid_entry) == 68);
static_assert(offsetof(tc_muid_entry, next_free) == 4);
static_assert(offsetof(tc_muid_entry, record_id) == 8);
static_assert(offsetof(tc_muid_entry, next) == 12);
static_assert(offsetof(tc_muid_entry, prev) == 16);
static_assert(offsetof(tc_muid_entry, mu_id) == 20);
static_assert(offsetof(tc_muid_entry, state) == 24);
static_assert(offsetof(tc_muid_entry, instance) == 26);
static_assert(offsetof(tc_muid_entry, tx_index) == 28);
static_assert(offsetof(tc_muid_entry, sl_entry_id) == 32);
static_assert(offsetof(tc_muid_entry, sl_entry_key) == 36);
static_assert(offsetof(tc_muid_entry, timer_start) == 44);
static_assert(offsetof(tc_muid_entry, timer_next) == 48);
static_assert(offsetof(tc_muid_entry, timer_prev) == 52);
static_assert(offsetof(tc_muid_entry, cmuq_index) == 56);
static_assert(offsetof(tc_muid_entry, sense_code) == 60);
static_assert(offsetof(tc_muid_entry, conv_failed) == 64);
static_assert(offsetof(tc_muid_entry, disposition) == 66);

// The fixed head of the segment; pool.pool_max tc_muid_entry follow it.
struct tc_muid_segment {
    tc_muid_lock_table lock_table;
    tc_muid_registry registry[TC_MAX_CONNECTIONS][TC_DIRECTIONS];
    tc_pool_header pool;
};
static_assert(std::is_standard_layout_v<tc_muid_segment>);
static_assert(offsetof(tc_muid_segment, registry) == 64000);
static_assert(offsetof(tc_muid_segment, pool) == 134400);
constexpr uint32_t TC_MUID_ENTRIES_OFFSET = sizeof(tc_muid_segment);
static_assert(TC_MUID_ENTRIES_OFFSET == 134412);
static_assert(TC_MUID_ENTRIES_OFFSET % alignof(tc_muid_entry) == 0);

[[nodiscard]] constexpr uint32_t tc_muid_segment_size(uint16_t pool_max) {
    return TC_MUID_ENTRIES_OFFSET + uint32_t{pool_max} * sizeof(tc_muid_entry);
}

// Entry i of the pool. The caller has checked i against the pool's
// pool_max (links come from shared memory and may be damaged).
[[nodiscard]] inline tc_muid_entry* tc_muid_entry_at(tc_muid_segment* seg, int32_t i) {
    return reinterpret_cast<tc_muid_entry*>(reinterpret_cast<uint8_t*>(seg) + TC_MUID_ENTRIES_OFFSET) + i;
}
[[nodiscard]] inline const tc_muid_entry* tc_muid_entry_at(const tc_muid_segment* seg, int32_t i) {
    return reinterpret_cast<const tc_muid_entry*>(reinterpret_cast<const uint8_t*>(seg) + TC_MUID_ENTRIES_OFFSET) + i;
}
