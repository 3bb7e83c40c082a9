// The lock table of the MU_ID registry (module moxtucmn): a task locks a
// MU_ID before it works on it. The table has ten slots per connection and
// direction; a task locks a MU_ID only once and at most one at a time.
//
// Locks of ended tasks: beside the lock table the node keeps who locked each
// slot (segment MOXTCMLO, moxtucmn_lockown.h). A MU_ID whose holder has
// ended is taken over by the next task that tries to lock it; a full table
// first frees the slots of ended holders. Each change of a slot row is
// written through the segment's journal, so a task killed at any point
// leaves no lock without its holder. Without the segment the table alone
// is kept and a killed task's locks stay.
#pragma once

#include <cstdint>

#include "tc/common/tws.h"

[[nodiscard]] uint16_t tu_muid_chk_lock(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id);                       // inner
[[nodiscard]] uint16_t tu_muid_lock(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, uint16_t wait);
[[nodiscard]] uint16_t tu_muid_try_lock(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id);                        // inner
uint16_t tu_muid_unlock(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id);

// Finishes the change of a lock slot row that a killed task left half
// written, as every lock operation does first; true when there was one.
// Inner.
[[nodiscard]] bool tc_muid_lock_settle(tws* ws, uint16_t conn, uint16_t dir);

// Frees the lock slots of (conn, dir) whose holders have ended, as the
// services do after a task's death; the number freed. Inner.
[[nodiscard]] uint16_t tc_muid_free_ended_locks(tws* ws, uint16_t conn, uint16_t dir);

// Kill tests: called after each store to the lock table, so that a test
// task can end itself with SIGKILL between any two of them. Null otherwise.
extern void (*tc_lock_step_hook)();
