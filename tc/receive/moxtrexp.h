// Receive exceptions (module moxtrexp): when receiving a distribution goes
// wrong, these machines decide whether the partner is told at once
// (Send_Error), whether the distribution is kept for a restart (SUSPENDED)
// or discarded (TERMINATED), and which control MU answers (REMU or CRMU),
// queued for the next send turn.
#pragma once

#include "tc/receive/tr_workspace.h"

// Entry TC_START: TC_DISCARDED or TC_RCV_DISCARD_CLOSE_FAILED.
TC_EVENT tr_discard_dist(tr_tws* ws, TC_EVENT input);
// Entry TC_START: TC_RCV_SUSPENDED or TC_RCV_SUSPEND_FAILED.
TC_EVENT tr_susp_dist(tr_tws* ws, TC_EVENT input);
// Entry TC_START: TC_RCV_ERROR_SENT or TC_CONV_FAILED.
TC_EVENT tr_send_err(tr_tws* ws, TC_EVENT input);
// Entry TC_RCV_MU_ID_FINISHED: that input, TC_RCV_ABEND or TC_CONV_FAILED.
TC_EVENT tr_send_err_crmu(tr_tws* ws, TC_EVENT input);
// tr_send_err_remu (entries 55, 58, 63, 64, 1041) is in tr_handlers.h.
// Entry TC_START: TC_RCV_REMU_QUEUED, TC_RCV_ABEND or TC_CONV_FAILED.
TC_EVENT tr_err_sptm_remu(tr_tws* ws, TC_EVENT input);
// Entry TC_START: TC_RCV_SUSP_TERM_DONE.
TC_EVENT tr_remu_sp_tm(tr_tws* ws, TC_EVENT input);
// Entry TC_PARTNER_ERROR: TC_PROGRAM_ERROR_RECEIVED; entry TC_RCV_TERMINATE:
// TC_RCV_TERMINATED.
TC_EVENT tr_susp_term(tr_tws* ws, TC_EVENT input);

// Loads the secure-list entry that an MU_ID entry names into the workspace
// as its current entry, when the element is still there and is the same one
// (the id of a deleted element may serve a newer one). False when it is gone;
// an element there that cannot be read ends all transmission tasks.
bool tr_load_named_entry(tr_tws* ws, const tc_muid_entry& entry);

// A distribution whose receiving task ended before it could suspend,
// discard or hand it over. Its MU_ID stays IN TRANSIT, and only a live
// holder of the MU_ID's lock may keep it so; a task that holds the lock
// and meets IN TRANSIT calls this to finish what the dead task left: a
// hand-over under way is completed, a distribution with a restartable
// entry is SUSPENDED at the point its objects reached, anything else is
// discarded and TERMINATED. Returns the MU_ID's state as the registry's
// event (TC_REG_COMPLETED, TC_REG_SUSPENDED, TC_REG_TERMINATED, or the
// state it already had when it was not IN TRANSIT).
TC_EVENT tr_recover_dist(tr_tws* ws);
