// Receive exceptions (module moxtrexp): when receiving a distribution goes
// wrong, these machines decide whether the partner is told at once
// (Send_Error), whether the distribution is kept for a restart (SUSPENDED)
// or discarded (TERMINATED), and which control MU answers (REMU or CRMU),
// queued for the next send turn.
#pragma once

#include "tc/cpic/tr_workspace.h"

// Entry TC_START: TC_DISCARDED or TC_RCV_DISCARD_CLOSE_FAILED.
TC_EVENT tr_discard_dist(tr_tws* ws, TC_EVENT input);
// Entry TC_START: TC_RCV_SUSPENDED or TC_RCV_SUSPEND_FAILED.
[[nodiscard]] TC_EVENT tr_susp_dist(tr_tws* ws, TC_EVENT input);
// Entry TC_START: TC_RCV_ERROR_SENT or TC_CONV_FAILED.
[[nodiscard]] TC_EVENT tr_send_err(tr_tws* ws, TC_EVENT input);
// Entry TC_RCV_MU_ID_FINISHED: that input, TC_RCV_ABEND or TC_CONV_FAILED.
[[nodiscard]] TC_EVENT tr_send_err_crmu(tr_tws* ws, TC_EVENT input);
// tr_send_err_remu (entries 55, 58, 63, 64, 1041) is in tr_handlers.h.
// Entry TC_START: TC_RCV_REMU_QUEUED, TC_RCV_ABEND or TC_CONV_FAILED.
[[nodiscard]] TC_EVENT tr_err_sptm_remu(tr_tws* ws, TC_EVENT input);
// Entry TC_START: TC_RCV_SUSP_TERM_DONE.
[[nodiscard]] TC_EVENT tr_remu_sp_tm(tr_tws* ws, TC_EVENT input);
// Entry TC_PARTNER_ERROR: TC_PROGRAM_ERROR_RECEIVED; entry TC_RCV_TERMINATE:
// TC_RCV_TERMINATED.
[[nodiscard]] TC_EVENT tr_susp_term(tr_tws* ws, TC_EVENT input);

// Loads the secure-list entry that an MU_ID entry names into the workspace
// as its current entry, when the element is still there and is the same one
// (the id of a deleted element may serve a newer one). False when it is gone;
// an element there that cannot be read ends all transmission tasks.
[[nodiscard]] bool tr_load_named_entry(tr_tws* ws, const tc_muid_entry& entry);

// Marks the MU_ID entry with `disposition` (the discard has begun), then
// discards its distribution (tr_discard_dist): TC_DISCARDED or
// TC_RCV_DISCARD_CLOSE_FAILED. The mark goes first, so that a task ending
// half-way leaves it for the next task that locks the MU_ID.
[[nodiscard]] TC_EVENT tr_mark_discard(tr_tws* ws, MU_DISPOSITION disposition);

// Whether the SUSPENDED distribution of an MU_ID entry can never be resumed:
// a discard of it has begun (the entry is marked for purge or discard), or
// its element is gone. When not, its element is loaded as the current entry.
[[nodiscard]] bool tr_discard_begun(tr_tws* ws, const tc_muid_entry& entry);

// What a receiving task that ended in the middle of its work left under an
// MU_ID, finished by the task that now holds the MU_ID's lock; `state` is the
// MU_ID's state as the registry gives it (TC_REG_INSPECT), and the state it
// is left in is returned. Only a live holder of the lock keeps an MU_ID IN
// TRANSIT or in the middle of a discard, so one found so is a dead task's:
// - IN TRANSIT: a hand-over under way is completed (COMPLETED), a
//   distribution with a restartable entry is SUSPENDED at the point its
//   objects reached, anything else is discarded (TERMINATED);
// - SUSPENDED whose discard had begun (tr_discard_begun): the discard is
//   finished (TERMINATED), so that it is never resumed;
// - any other state is returned as it is.
[[nodiscard]] TC_EVENT tr_recover_dist(tr_tws* ws, TC_EVENT state);
