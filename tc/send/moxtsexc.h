// Send exceptions and control-MU sending (module moxtsexc).
//
// When a distribution MU cannot be completed, one of four small machines
// keeps the distribution for a later attempt, moves its MU_ID to
// TERMINATION PENDING or RETRY PENDING and gives the result that ends the
// MU: ts_clean_except (asks the error action and queues a SEMU for the
// partner), ts_dmu_enc_excpt (signals the error on the conversation first,
// because part of the MU is with the partner already), ts_dmu_prot_err (a
// protocol error: hold type 2, no SEMU) and ts_p_err_rcvd (the partner's
// own error: it answers for the MU_ID later). ts_send_cmu sends one queued
// control MU of the connection.
#pragma once

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

// Input TC_START: TC_EXCEPT_DONE (SEMU queued) or TC_SUB_FAILED (the
// control-MU pool was full; the MU_ID has its pending state all the same).
TC_EVENT ts_clean_except(ts_tws* ws, TC_EVENT input);
// Input TC_START: TC_DMU_ENDED, TC_SUB_FAILED, TC_CONV_FAILED,
// TC_PARTNER_ERROR or TC_PROTOCOL_ERROR.
[[nodiscard]] TC_EVENT ts_dmu_enc_excpt(ts_tws* ws, TC_EVENT input);
// Input TC_DMU_PROTOCOL_ERROR: TC_PROTOCOL_ERROR.
[[nodiscard]] TC_EVENT ts_dmu_prot_err(ts_tws* ws, TC_EVENT input);
// Input TC_PROGRAM_ERROR_RECEIVED: TC_PARTNER_ERROR.
[[nodiscard]] TC_EVENT ts_p_err_rcvd(ts_tws* ws, TC_EVENT input);
// Input TC_SEND_CMUS: TC_CMU_SENT (one unit sent and off the queue),
// TC_CMU_QUEUE_EMPTY, or TC_CONV_FAILED, TC_PARTNER_ERROR,
// TC_PROTOCOL_ERROR (the unit stays queued, unread).
[[nodiscard]] TC_EVENT ts_send_cmu(ts_tws* ws, TC_EVENT input);
