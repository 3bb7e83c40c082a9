// The holder of MU_ID locks as other tasks see it (module moxtucmn).
//
// A task that locks a MU_ID is named in the lock-owner segment by a token:
// a random 64-bit number and the name of a file under <node>/lockown/ on
// which the task holds an open-file-description lock for the rest of its
// life. The kernel drops that lock when the process ends however it ends,
// so a holder has ended exactly when its file is gone or no longer locked;
// neither a zombie nor a process that got the same pid later can pass for
// it. Files of ended holders are swept by the next task that makes its own.
#pragma once

#include "tc/common/shared_state.h"

// This process as a lock holder, made on first use (a forked child makes its
// own); false when no file can be made for it.
bool tc_lock_owner_self(tc_lock_owner& me);

// Whether the holder has ended. A slot without an owner has none that could
// ever release it, so it counts as ended; a file that cannot be examined
// counts as live.
[[nodiscard]] bool tc_lock_owner_ended(const tc_lock_owner& owner);

// Whether a process other than this one lives as a lock holder of the node:
// a task that may hold or take MU_ID locks now. A file that cannot be
// examined counts as live.
[[nodiscard]] bool tc_lock_owner_other_live();
