// The control-message-unit queue segment MOXTCCQS: per connection and
// direction the queued control message units, and the pool of their entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tc/common/shared_base.h"

// ---------------------------------------------------------------- control-message-unit queues

struct tc_cmuq_head {
    int32_t first;
    int32_t last;
    uint16_t count;
    uint16_t unread;
};
static_assert(sizeof(tc_cmuq_head) == 12);
static_assert(offsetof(tc_cmuq_head, last) == 4);
static_assert(offsetof(tc_cmuq_head, count) == 8);
static_assert(offsetof(tc_cmuq_head, unread) == 10);

struct tc_cmuq_entry {
    uint16_t in_use;
    uint8_t reserved_2[2];
    int32_t next_free;
    uint16_t read;            // 1 taken for sending, 0 unread
    uint8_t reserved_10[2];
    int32_t next;
    int32_t prev;
    uint16_t length;          // at most TC_CMU_MAX
    uint8_t reserved_22[2];
    int32_t muid_index;
    uint8_t cmu[TC_CMU_MAX];  // as it goes on the wire
};
static_assert(sizeof(tc_cmuq_entry) == 128);
static_assert(offsetof(tc_cmuq_entry, next_free) == 4);
static_assert(offsetof(tc_cmuq_entry, read) == 8);
static_assert(offsetof(tc_cmuq_entry, next) == 12);
static_assert(offsetof(tc_cmuq_entry, prev) == 16);
static_assert(offsetof(tc_cmuq_entry, length) == 20);
static_assert(offsetof(tc_cmuq_entry, muid_index) == 24);
static_assert(offsetof(tc_cmuq_entry, cmu) == 28);

// The fixed head of the segment; pool.pool_max tc_cmuq_entry follow it.
struct tc_cmuq_segment {
    tc_cmuq_head head[TC_MAX_CONNECTIONS][TC_DIRECTIONS];
    tc_pool_header pool;
};
static_assert(std::is_standard_layout_v<tc_cmuq_segment>);
static_assert(offsetof(tc_cmuq_segment, pool) == 19200);
constexpr uint32_t TC_CMUQ_ENTRIES_OFFSET = sizeof(tc_cmuq_segment);
static_assert(TC_CMUQ_ENTRIES_OFFSET == 19212);
static_assert(TC_CMUQ_ENTRIES_OFFSET % alignof(tc_cmuq_entry) == 0);

[[nodiscard]] constexpr uint32_t tc_cmuq_segment_size(uint16_t pool_max) {
    return TC_CMUQ_ENTRIES_OFFSET + uint32_t{pool_max} * sizeof(tc_cmuq_entry);
}

// Entry i of the pool. The caller has checked i against the pool's
// pool_max (links come from shared memory and may be damaged).
[[nodiscard]] inline tc_cmuq_entry* tc_cmuq_entry_at(tc_cmuq_segment* seg, int32_t i) {
    return reinterpret_cast<tc_cmuq_entry*>(reinterpret_cast<uint8_t*>(seg) + TC_CMUQ_ENTRIES_OFFSET) + i;
}
[[nodiscard]] inline const tc_cmuq_entry* tc_cmuq_entry_at(const tc_cmuq_segment* seg, int32_t i) {
    return reinterpret_cast<const tc_cmuq_entry*>(reinterpret_cast<const uint8_t*>(seg) + TC_CMUQ_ENTRIES_OFFSET) + i;
}
