// The lock-owner segment MOXTCMLO kept beside the MU_ID lock table.
#pragma once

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

struct tc_muid_lock_owners {
    tc_lock_owner owner[TC_MAX_CONNECTIONS][TC_DIRECTIONS][TC_LOCK_SLOTS];
    tc_lock_journal journal[TC_MAX_CONNECTIONS][TC_DIRECTIONS];
};
static_assert(sizeof(tc_muid_lock_owners) == 588800);
