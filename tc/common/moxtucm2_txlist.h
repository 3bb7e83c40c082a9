// Transmission lists (module moxtucm2): per connection eighteen priority
// queues of transmission entries in MOXTCTXS (send direction only), entries
// from one shared pool. The product's services add entries; the send engine
// takes them in its work selection and releases, resends and removes them
// here. "sema" is the workspace's table_sema.
#pragma once

#include <cstdint>

#include "tc/common/tws.h"

constexpr uint32_t TC_MSG_TX_POOL_FULL = 40534;

// The priority bytes of SNA/DS in slot order; slot 0 is served first.
constexpr uint8_t TC_PRIORITY_TABLE[TC_PRIORITY_SLOTS] = {0xF0, 0xD0, 0x80, 0x78, 0x70, 0x68, 0x60, 0x58, 0x50,
                                                          0x48, 0x40, 0x38, 0x30, 0x28, 0x20, 0x18, 0x10, 0x08};

// Appends a new entry (ready state 1) for the secure-list entry at the tail
// of its priority queue; a full pool adds nothing and logs 40534. 0.
uint16_t tu_tx_add(tws* ws, uint16_t conn, co_sema_handle sema, uint8_t priority, uint16_t sl_entry_id);
// The same under the table semaphore that the caller holds, with the slot
// already found: the new entry's index, or -1 when the pool is full (nothing
// is logged). For callers that must add the entry in one hold of the
// semaphore with other work (the secure-list entry it names).
[[nodiscard]] int32_t tc_tx_add_held(tws* ws, uint16_t conn, uint16_t slot, uint16_t sl_entry_id);
// Writes the number of free entries of the pool. 0.
uint16_t tu_tx_chk(tws* ws, int16_t* free_entries);
// Clears the taken flag; the entry stays not ready in its queue. 0.
uint16_t tu_tx_release(tws* ws, uint16_t conn, co_sema_handle sema, int32_t index);
// Unlinks the entry from its queue and gives it back to the pool; "held"
// says the caller holds the table semaphore. 0.
uint16_t tu_tx_remove(tws* ws, uint16_t conn, co_sema_handle sema, uint16_t held, int32_t index);
// Marks the entry for a resend (ready state 3) and stops its MU_ID's timer. 0.
uint16_t tu_tx_resend(tws* ws, uint16_t conn, co_sema_handle sema, int32_t index);
// Makes a not-ready entry of the connection new work again: ready state 1,
// its queue's ready count raised, its timer stopped. The caller holds the
// table semaphore; an entry free, of another connection or not in ready
// state 0 is a broken invariant, fatal under the caller's names.
void tc_tx_renew_held(tws* ws, uint16_t conn, int32_t index, const char* function, const char* module);
// The node services' retry timer: every entry on the connection's timer list
// whose timer has run for at least min_age seconds, that no task has taken
// and that no MU_ID holds any more (its MU_ID was purged), becomes new work
// again. Under the table semaphore; returns how many entries it renewed.
[[nodiscard]] uint32_t tc_tx_expire_timers(tws* ws, uint16_t conn, co_sema_handle sema, uint32_t min_age);
// The slot 0-17 of a priority byte; a byte outside the table is fatal.
[[nodiscard]] uint16_t tu_prty_idx(tws* ws, uint8_t priority);
