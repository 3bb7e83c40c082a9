// The lock-owner segment MOXTCMLO kept beside the MU_ID lock table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tc/common/shared_base.h"

// Beside the lock table the node keeps, slot for slot, who locked each
// MU_ID. The lock table itself cannot say who holds a MU_ID; this lets a
// task see that the holder has ended (it never unlocks) and take the lock
// over, instead of waiting for ever. A holder is named by a token for which
// it holds a kernel file lock as long as it lives (moxtucmn_lockown.h); the
// pid is only for messages, since a pid outlives its process as a zombie
// and is handed out again.
constexpr const char TC_LOCK_OWNER_SEGMENT[] = "MOXTCMLO";
struct tc_lock_owner {
    int32_t pid;
    uint32_t reserved;
    uint64_t token;   // 0: no owner
};
static_assert(sizeof(tc_lock_owner) == 16);

// A row of ten slots and their owners is changed by writing its new
// contents here first, then setting `pending`, then copying them in: a task
// killed at any store leaves either the old row or a pending copy that the
// next holder of the table semaphore finishes, never a slot without its
// owner or a row half shifted.
struct tc_lock_journal {
    uint32_t pending;
    int32_t slot[TC_LOCK_SLOTS];
    uint32_t reserved;
    tc_lock_owner owner[TC_LOCK_SLOTS];
};
static_assert(sizeof(tc_lock_journal) == 208);

// What one holder (a task, or the router for the task it starts) has
// counted in the control segment, written beside the counts under the
// semaphore of each: the node's totals under MOXNGSSS, a connection's task
// and conversation counts under its direction's table semaphore. A holder
// that has ended has its counts given back by whoever finds it so. A change
// writes the count's old value and what is changing (`pending`) first, so
// that a holder killed between the count and its bit leaves a change the
// next changer under that semaphore finishes from the count itself.
constexpr uint16_t TC_HELD_TOTAL = 0x1;          // the direction's node total
constexpr uint16_t TC_HELD_TASK = 0x2;           // the connection's tasks
constexpr uint16_t TC_HELD_CONVERSATION = 0x4;   // the connection's conversations
constexpr uint16_t TC_HELD_RAISING = 0x100;      // pending: the count goes up (else down)
struct tc_count_holding {
    tc_lock_owner owner;   // token 0: a free record; the token is written last
    uint16_t conn;         // of TASK and CONVERSATION, TC_NO_CONN before
    uint16_t dir;
    uint16_t held;         // TC_HELD_* bits the counts include for this holder
    uint16_t pending;      // 0, or the bit under change with TC_HELD_RAISING
    uint16_t before;       // the count's value before the pending change
    uint16_t recorded;     // bits ever raised under this record (held or given back)
    uint8_t reserved[4];
};
static_assert(sizeof(tc_count_holding) == 32);
constexpr uint16_t TC_HOLDING_SLOTS = 512;

struct tc_muid_lock_owners {
    tc_lock_owner owner[TC_MAX_CONNECTIONS][TC_DIRECTIONS][TC_LOCK_SLOTS];
    tc_lock_journal journal[TC_MAX_CONNECTIONS][TC_DIRECTIONS];
    // Who claimed each registry's resynchronisation (REG_RESYNCH_CLAIMED),
    // written before the flag under the table semaphore.
    tc_lock_owner resynch_claimer[TC_MAX_CONNECTIONS][TC_DIRECTIONS];
    tc_count_holding holding[TC_HOLDING_SLOTS];
};
static_assert(offsetof(tc_muid_lock_owners, journal) == 256000);
static_assert(offsetof(tc_muid_lock_owners, resynch_claimer) == 588800);
static_assert(offsetof(tc_muid_lock_owners, holding) == 614400);
static_assert(sizeof(tc_muid_lock_owners) == 630784);
