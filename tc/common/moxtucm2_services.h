// Small services shared by every transmission task (module moxtucm2): the
// free-token queue, the end of all transmission tasks, the shutdown check,
// date-time comparison and connection lookup; and the helpers with which the
// common services reach the shared segments safely.
#pragma once

#include <cstdint>

#include "tc/common/shared_state.h"
#include "tc/formats/ds_control_block.h"
#include "tc/common/tc_trace.h"
#include "tc/common/tws.h"

constexpr uint32_t TC_MSG_SHUTDOWN = 40494;        // this task ends all transmission tasks
constexpr uint32_t TC_MSG_SHUTDOWN_FOUND = 40520;  // this task found the shutdown flag set
constexpr uint32_t TC_MSG_RECORDS_BUSY = 0x8C22;   // the records were held past the wait's bound: this task ends
// The exit status of a task that ended so: not the node's fault, nor a clean end.
constexpr int TC_EXIT_RECORDS_BUSY = 75;
constexpr uint16_t TC_NO_FREE_TOKEN = 265;
// What resumes a node that a fatal condition stopped, once its cause (a full
// or read-only disk, above all) is removed: the shutdown flag cleared, then
// the services' recovery of what the stopped tasks held. Message 40494's
// catalogue text names them too.
constexpr char TC_RESUME_COMMANDS[] = "zelnode shutdown clear; zelnode recover";

// The nine-field date-time (UTC fields, then the local zone offset): the
// record the control block stores, used for every stamp and compare.
using tc_date_time = ds_date_time;

[[nodiscard]] uint16_t tu_get_free_q(tws* ws);
uint16_t tu_rel_free_q(tws* ws);
// Ends every transmission task of the node (the shutdown flag). A failure
// that was only the node's records held by another program past the wait's
// bound (zel_cause.h: records_were_busy) ends this task alone, as a lost
// conversation does, and leaves the flag as it is.
[[noreturn]] void tu_shutdown(tws* ws);
void tu_chk_shutdown(tws* ws);
[[nodiscard]] int16_t tu_comp_time(tws* ws, const tc_date_time* a, const tc_date_time* b);
[[nodiscard]] uint16_t tu_find_conn(tws* ws, const char name[16], uint16_t* conn);

// ---------------------------------------------------------------- helpers

// Semaphore request and release; a failure is a fatal internal error of the
// calling function.
void tc_sema_take(tws* ws, co_sema_handle sema, const char* function, const char* module);
void tc_sema_give(tws* ws, co_sema_handle sema, const char* function, const char* module);

// The connection entry of an index that must be valid (else fatal).
tc_connection_entry& tc_conn_entry(tws* ws, uint16_t conn, const char* function, const char* module);
// The 16-byte name of a connection for a message insert; an index outside
// the table gives an empty name rather than a read past it.
[[nodiscard]] const char (&tc_conn_name(tws* ws, uint16_t conn))[16];

// Pool entries by index. Links live in shared memory: an index outside the
// pool is a broken invariant, never followed.
[[nodiscard]] tc_tx_entry* tc_tx_at(tws* ws, int32_t index, const char* function, const char* module);
[[nodiscard]] tc_muid_entry* tc_muid_at(tws* ws, int32_t index, const char* function, const char* module);
[[nodiscard]] tc_cmuq_entry* tc_cmuq_at(tws* ws, int32_t index, const char* function, const char* module);

// Entries a pooled segment's mapping holds: the limit of every index read
// from it, whatever its pool header says.
[[nodiscard]] uint16_t tc_mapped_entries(tws* ws, const void* segment, uint32_t head_size, uint32_t entry_size);

// A pool of `pool_max` entries cleared, the first `used` in use (their
// fields the caller's to fill) and the rest free, chained upwards.
template <typename E>
void tc_pool_reset(tc_pool_header& pool, E* entries, uint16_t pool_max, uint16_t used = 0) {
    pool.pool_max = pool_max;
    pool.pool_used = used;
    pool.free_head = used < pool_max ? used : TC_NO_ENTRY;
    pool.free_tail = used < pool_max ? pool_max - 1 : TC_NO_ENTRY;
    for (int32_t i = 0; i < pool_max; ++i) {
        entries[i] = E{};
        entries[i].in_use = i < used ? 1 : 0;
        entries[i].next_free = i >= used && i + 1 < pool_max ? i + 1 : TC_NO_ENTRY;
    }
}

// The transmission lists empty and all `pool_max` entries free; the same
// for the control-MU queues.
void tc_txlist_clear(tc_txlist_segment* seg, uint16_t pool_max);
void tc_cmuq_clear(tc_cmuq_segment* seg, uint16_t pool_max);

// Takes an entry from a pool (head take) under MOXNGFRS, which the caller
// takes inside its table semaphore; -1 when the pool is full. The entry is
// marked in use; its other fields are the caller's to fill.
template <typename E>
[[nodiscard]] int32_t tc_pool_take(tws* ws, tc_pool_header& pool, E* (*at)(tws*, int32_t, const char*, const char*),
                     const char* function, const char* module) {
    tc_sema_take(ws, ws->frs_sema, function, module);
    if (pool.pool_used >= pool.pool_max) {
        tc_sema_give(ws, ws->frs_sema, function, module);
        return TC_NO_ENTRY;
    }
    int32_t index = pool.free_head;
    if (index < 0) tu_fatal(ws, function, module, __LINE__);
    E* e = at(ws, index, function, module);
    // A chain that names an entry in use is damaged: handing that entry out
    // again would overwrite the work it holds.
    if (e->in_use != 0) tu_fatal(ws, function, module, __LINE__);
    // Off the chain first, so that a task dying here leaves an entry that
    // nobody hands out again; the node's check frees it.
    pool.free_head = e->next_free;
    if (pool.free_tail == index) pool.free_tail = TC_NO_ENTRY;
    e->in_use = 1;
    ++pool.pool_used;
    tc_sema_give(ws, ws->frs_sema, function, module);
    return index;
}

// Gives an entry back to its pool (tail return) under MOXNGFRS.
template <typename E>
void tc_pool_give(tws* ws, tc_pool_header& pool, E* (*at)(tws*, int32_t, const char*, const char*), int32_t index,
                  const char* function, const char* module) {
    E* e = at(ws, index, function, module);
    tc_sema_take(ws, ws->frs_sema, function, module);
    // An entry given back twice would stand in the chain twice.
    if (pool.pool_used == 0 || e->in_use == 0) tu_fatal(ws, function, module, __LINE__);
    --pool.pool_used;
    e->in_use = 0;
    e->next_free = TC_NO_ENTRY;
    if (pool.free_tail >= 0) at(ws, pool.free_tail, function, module)->next_free = index;
    pool.free_tail = index;
    if (pool.free_head < 0) pool.free_head = index;
    tc_sema_give(ws, ws->frs_sema, function, module);
}

// Doubly linked lists by index (-1 ends): the entry's link fields are named
// by member pointers, so one pair of routines serves every list.
template <typename E>
void tc_list_append(int32_t& head, int32_t& tail, E* (*at)(tws*, int32_t, const char*, const char*), tws* ws,
                    int32_t index, int32_t E::*next, int32_t E::*prev, const char* function, const char* module) {
    E* e = at(ws, index, function, module);
    e->*next = TC_NO_ENTRY;
    e->*prev = tail;
    if (tail >= 0) at(ws, tail, function, module)->*next = index;
    tail = index;
    if (head < 0) head = index;
}

template <typename E>
void tc_list_unlink(int32_t& head, int32_t& tail, E* (*at)(tws*, int32_t, const char*, const char*), tws* ws,
                    int32_t index, int32_t E::*next, int32_t E::*prev, const char* function, const char* module) {
    E* e = at(ws, index, function, module);
    if (head == index) head = e->*next;
    if (tail == index) tail = e->*prev;
    if (e->*prev >= 0) at(ws, e->*prev, function, module)->*next = e->*next;
    if (e->*next >= 0) at(ws, e->*next, function, module)->*prev = e->*prev;
    e->*next = TC_NO_ENTRY;
    e->*prev = TC_NO_ENTRY;
}
