// The routines that handle each class of received unit and the send turn,
// as the receiving machine and the manager call them. Their results are the
// callers' next inputs.
#pragma once

#include "tc/cpic/tr_workspace.h"

// A DTMU, DCMU or DRMU, from TC_RCV_DMU_START: 44, 22, 51, 52, 53, 55, 6 or 8.
TC_EVENT tr_receive_dmu(tr_tws* ws, TC_EVENT input);
// CQMU, SEMU (from TC_START) and RRMU: TC_RCV_MU_DONE or TC_RCV_CMU_FAILED.
[[nodiscard]] TC_EVENT tr_cqmu_handler(tr_tws* ws, TC_EVENT input);
[[nodiscard]] TC_EVENT tr_semu_handler(tr_tws* ws, TC_EVENT input);
[[nodiscard]] TC_EVENT tr_rrmu_handler(tr_tws* ws);
// PRMU, from TC_START: always TC_RCV_MU_DONE.
[[nodiscard]] TC_EVENT tr_prmu_handler(tr_tws* ws, TC_EVENT input);
// The error report for a unit without MU_ID, from TC_RCV_ERR_NO_MU_ID: 63
// (queued), 52 or 6.
[[nodiscard]] TC_EVENT tr_send_err_remu(tr_tws* ws, TC_EVENT input);
// One send turn, from TC_SEND_CMUS: 225, 30 or 29.
[[nodiscard]] TC_EVENT tr_sending(tr_tws* ws, TC_EVENT input);
