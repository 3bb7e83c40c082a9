// Control-message-unit queues (module moxtucmn): one first-in first-out
// queue per connection and direction in MOXTCCQS, entries from one shared
// pool. A task queues the control MUs it decides on and sends them at its
// next send turn; reading marks a unit so that no second task sends it,
// releasing makes it unread again, removing ends it.
//
// "sema" is the workspace's table_sema; "held" says the caller holds it.
// Every operation returns a TC_EVENT.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/common/tws.h"

constexpr uint32_t TC_MSG_CMUQ_FULL = 40486;

// Queues `length` (at most TC_CMU_MAX) bytes as an unread unit, linked both
// ways to the MU_ID entry `muid_index` (-1 none): TC_STEP_DONE, or
// TC_STEP_FAILED when the pool is full.
[[nodiscard]] TC_EVENT tu_cmuq_write(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t held, uint16_t length,
                       const uint8_t* unit, int32_t muid_index);
// Marks the first unread unit read and copies it into `buffer` (at least
// TC_CMU_MAX bytes): TC_STEP_DONE, or TC_NOTHING when none is unread.
[[nodiscard]] TC_EVENT tu_cmuq_read(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t* length, uint8_t* buffer,
                      int32_t* index);
// Makes a read unit unread again: TC_STEP_DONE.
TC_EVENT tu_cmuq_release(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t index);
// Takes a unit out of its queue and gives it back to the pool: TC_STEP_DONE.
TC_EVENT tu_cmuq_remove(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t held, int32_t index);
// Removes every unit of the queue, read or not: TC_STEP_DONE.
TC_EVENT tu_cmuq_purge(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema);
