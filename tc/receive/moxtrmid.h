// The MU_ID handler (module moxtrmid): a received DTMU, DRMU or DCMU's MU_ID
// against the connection's receive window and registry; registers the
// receipt (IN TRANSIT) when the unit may be received.
#pragma once

#include "tc/cpic/tr_workspace.h"

// Entry TC_RCV_CHECK_DTMU, TC_RCV_CHECK_DRMU or TC_RCV_CHECK_DCMU:
// TC_RCV_MU_ID_ACCEPTED, TC_RCV_INSTANCE_NOT_NEWER, TC_RCV_ABEND,
// TC_RCV_MU_ID_STATE_ERROR, TC_RCV_MU_ID_ZERO, TC_RCV_MU_ID_FINISHED,
// TC_RCV_MU_ID_TERMINATED or TC_RCV_MU_ID_OUT_OF_WINDOW.
TC_EVENT tr_mu_id_handler(tr_tws* ws, TC_EVENT input);

// Whether the workspace's MU_ID, refused without being received, may be
// registered TERMINATED: 1 inside or below the window; above it only while
// the connection holds fewer than 256 such entries above its window and the
// node's MU_ID pool keeps an eighth of its entries free afterwards, so that
// no partner can fill the node-wide pool with MU_IDs it never sends. 0: the
// refusal is answered all the same, without an entry.
[[nodiscard]] uint16_t tr_muid_term_room(tr_tws* ws);

// Looks the workspace's MU_ID entry up again once the unit holds the MU_ID's
// lock. The preparser found the entry index before that: another task of the
// connection may have added, ended or removed the entry since. Under the lock
// it stays as found now. MU_ID 0 (none) is left alone.
void tr_muid_refind(tr_tws* ws);
