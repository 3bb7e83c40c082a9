// The control segment MOXNGCTL: the node's connections, hold block, task
// totals, token slots and the flags that tasks poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tc/common/shared_base.h"

// ---------------------------------------------------------------- control segment

struct tc_hold_entry {
    uint16_t hold_record_id;   // element id in ZELTCHLD, TC_NO_ELEMENT none
    uint16_t hold_type;        // TC_HOLD_TYPE
    uint32_t hold_time;        // seconds since 1970 the hold was raised
};
static_assert(sizeof(tc_hold_entry) == 8);
static_assert(offsetof(tc_hold_entry, hold_type) == 2);
static_assert(offsetof(tc_hold_entry, hold_time) == 4);

// Copied whole by the hold services; the head is not interpreted.
struct tc_hold_block {
    uint8_t head[8];
    tc_hold_entry entry[TC_MAX_CONNECTIONS];
};
static_assert(sizeof(tc_hold_block) == 6408);
static_assert(offsetof(tc_hold_block, entry) == 8);

// Transport part of a TCP/IP connection.
struct tc_tcpip_part {
    char host[64];
    uint32_t select_timeout;   // seconds
    uint8_t reserved[12];
};
static_assert(sizeof(tc_tcpip_part) == 80);
static_assert(offsetof(tc_tcpip_part, select_timeout) == 64);

// Transport part of an LU 6.2 connection: one block per direction.
struct tc_lu62_block {
    char symbolic_destination[12];   // CPI-C side-information name
    char partner_lu[20];
    char mode_name[8];               // may fill all 8 bytes without a terminator
};
static_assert(sizeof(tc_lu62_block) == 40);
static_assert(offsetof(tc_lu62_block, partner_lu) == 12);
static_assert(offsetof(tc_lu62_block, mode_name) == 32);

union tc_transport_part {
    tc_tcpip_part tcpip;                   // CONN_TYPE TCPIP
    tc_lu62_block lu62[TC_DIRECTIONS];     // CONN_TYPE LU62, indexed by TC_DIRECTION
};
static_assert(sizeof(tc_transport_part) == 80);

// Task and conversation counts of one direction.
struct tc_conn_counts {
    uint16_t tasks;
    uint16_t conversations;
};
static_assert(sizeof(tc_conn_counts) == 4);

struct tc_connection_entry {
    char name[16];                        // zero-padded; compared over all 16 bytes
    char partner_rgn[8];
    char partner_ren[8];
    uint8_t reserved_32[4];
    uint16_t retry_limit;
    uint8_t reserved_38[12];
    uint16_t crmu_limit;                  // completion reports per reset request (receive side)
    uint8_t reserved_52[8];
    tc_conn_counts counts[TC_DIRECTIONS];        // indexed by TC_DIRECTION
    uint32_t failed_alloc_time[TC_DIRECTIONS];   // seconds since 1970, by TC_DIRECTION
    uint8_t conn_type;                    // CONN_TYPE
    uint8_t reserved_77[3];
    tc_transport_part transport;
};
static_assert(std::is_standard_layout_v<tc_connection_entry>);
static_assert(sizeof(tc_connection_entry) == 160);
static_assert(offsetof(tc_connection_entry, name) == 0);
static_assert(offsetof(tc_connection_entry, partner_rgn) == 16);
static_assert(offsetof(tc_connection_entry, partner_ren) == 24);
static_assert(offsetof(tc_connection_entry, retry_limit) == 36);
static_assert(offsetof(tc_connection_entry, crmu_limit) == 50);
static_assert(offsetof(tc_connection_entry, counts) == 60);                       // send tasks
static_assert(offsetof(tc_connection_entry, counts) + sizeof(tc_conn_counts) == 64);  // receive tasks
static_assert(offsetof(tc_conn_counts, conversations) == 2);                      // +62, +66
static_assert(offsetof(tc_connection_entry, failed_alloc_time) == 68);
static_assert(offsetof(tc_connection_entry, conn_type) == 76);
static_assert(offsetof(tc_connection_entry, transport) == 80);
static_assert(offsetof(tc_connection_entry, transport) + offsetof(tc_tcpip_part, host) == 80);
static_assert(offsetof(tc_connection_entry, transport) + offsetof(tc_tcpip_part, select_timeout) == 144);
static_assert(offsetof(tc_connection_entry, transport) + sizeof(tc_lu62_block) == 120);   // receive block

struct tc_token_slot {
    uint16_t in_use;   // 1 claimed, 0 free
    uint16_t conn;     // connection of the claiming task, TC_NO_CONN unbound
};
static_assert(sizeof(tc_token_slot) == 4);
static_assert(offsetof(tc_token_slot, conn) == 2);

struct tc_control_segment {
    uint8_t reserved_0[52];
    int16_t tc_exit_flag;                 // TC_EXIT_FLAG; polled: use the accessors below
    uint8_t reserved_54[2];
    uint16_t ready;                       // polled
    uint16_t shutdown_flag;               // polled
    char local_rgn[8];
    char local_ren[8];
    tc_hold_block hold;
    uint8_t reserved_6484[4];
    uint32_t select_timeout;              // seconds, while no connection is bound
    uint16_t task_total[TC_DIRECTIONS];   // running tasks of the node, by TC_DIRECTION
    uint16_t conn_count;
    uint8_t reserved_6498[2];
    tc_connection_entry conn[TC_MAX_CONNECTIONS];
    tc_token_slot token[TC_TOKEN_SLOTS];
};
static_assert(std::is_standard_layout_v<tc_control_segment>);
static_assert(offsetof(tc_control_segment, tc_exit_flag) == 52);
static_assert(offsetof(tc_control_segment, ready) == 56);
static_assert(offsetof(tc_control_segment, shutdown_flag) == 58);
static_assert(offsetof(tc_control_segment, local_rgn) == 60);
static_assert(offsetof(tc_control_segment, local_ren) == 68);
static_assert(offsetof(tc_control_segment, hold) == 76);
static_assert(offsetof(tc_control_segment, hold) + offsetof(tc_hold_block, entry) == 84);
static_assert(offsetof(tc_control_segment, select_timeout) == 6488);
static_assert(offsetof(tc_control_segment, task_total) == 6492);
static_assert(offsetof(tc_control_segment, conn_count) == 6496);
static_assert(offsetof(tc_control_segment, conn) == 6500);
static_assert(offsetof(tc_control_segment, token) == 134500);
static_assert(sizeof(tc_control_segment) == 198500);

// Flags that tasks poll without a semaphore: always read and written whole
// and atomically.
[[nodiscard]] inline int16_t tc_get_exit_flag(const tc_control_segment* ctl) {
    return __atomic_load_n(&ctl->tc_exit_flag, __ATOMIC_SEQ_CST);
}
inline void tc_set_exit_flag(tc_control_segment* ctl, int16_t value) {
    __atomic_store_n(&ctl->tc_exit_flag, value, __ATOMIC_SEQ_CST);
}
[[nodiscard]] inline uint16_t tc_get_ready(const tc_control_segment* ctl) {
    return __atomic_load_n(&ctl->ready, __ATOMIC_SEQ_CST);
}
inline void tc_set_ready(tc_control_segment* ctl, uint16_t value) {
    __atomic_store_n(&ctl->ready, value, __ATOMIC_SEQ_CST);
}
[[nodiscard]] inline uint16_t tc_get_shutdown(const tc_control_segment* ctl) {
    return __atomic_load_n(&ctl->shutdown_flag, __ATOMIC_SEQ_CST);
}
inline void tc_set_shutdown(tc_control_segment* ctl, uint16_t value) {
    __atomic_store_n(&ctl->shutdown_flag, value, __ATOMIC_SEQ_CST);
}

[[nodiscard]] constexpr uint32_t tc_control_segment_size() { return sizeof(tc_control_segment); }
