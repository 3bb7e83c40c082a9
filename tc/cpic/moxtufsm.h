// The CPI-C conversation layer (moxtufsm): the receive agent's one LU 6.2
// conversation with its partner, behind the conversation interface that the
// TCP/IP layer offers the send agent (same entry points, same TC_EVENT
// results), on the receive agent's workspace.
//
// Set-up and teardown: accept an attached conversation and bind it to the
// LU 6.2 connection whose receive-direction mode name is the attach's,
// allocate one through side information, refuse an attach, deallocate.
// Data transfer: one logical record per receive, one Send_Data per send,
// and Send_Error. A record that arrives together with the send right or the
// partner's normal deallocation is handed out first; the indication is kept
// in tr.pending_rcv_event and given by the next receive.
#pragma once

#include <cstdint>

#include "cpic.h"
#include "tc/common/shared_state.h"
#include "tc/common/tc_event.h"
#include "tc/cpic/tr_workspace.h"

constexpr const char TU_CPIC_MODULE[] = "moxtufsm";

// Local TP names the agent is attached for.
constexpr const char TU_TP_SNAD007[] = "SNAD007";
constexpr const char TU_TP_SNAD008[] = "SNAD008";

// Sense codes set by the layer (condition-report length 0: the code alone).
constexpr uint32_t TU_CPIC_SENSE_ALLOC_FAILED = 0x10086046;   // refused or never started
constexpr uint32_t TU_CPIC_SENSE_CONV_FAILED = 0x10086047;    // resource failure, product-specific error
constexpr uint32_t TU_CPIC_SENSE_PARTNER_ABEND = 0x10086048;  // the partner ended abnormally
constexpr uint32_t TU_CPIC_SENSE_PROTOCOL = 0x100F0001;       // SVC error or protocol violation

// Messages of the layer.
constexpr uint32_t TU_CPIC_MSG_BAD_RECEIVE = 40495;
constexpr uint32_t TU_CPIC_MSG_ACCEPT_STATE = 40564;
constexpr uint32_t TU_CPIC_MSG_BOUND = 40565;
constexpr uint32_t TU_CPIC_MSG_NO_MODE = 40566;
constexpr uint32_t TU_CPIC_MSG_ALLOCATED = 40567;
constexpr uint32_t TU_CPIC_MSG_ALLOC_FAILED = 40568;
constexpr uint32_t TU_CPIC_MSG_DEALLOCATED = 40569;
constexpr uint32_t TU_CPIC_MSG_CALL_FAILED = 40570;
constexpr uint32_t TU_CPIC_MSG_RCV_SENSE = 40571;
constexpr uint32_t TU_CPIC_MSG_SEND_SENSE = 40572;
constexpr uint32_t TU_CPIC_MSG_SERR_SENSE = 40573;
constexpr uint32_t TU_CPIC_MSG_SIDE_INFO = 40597;
constexpr uint32_t TU_CPIC_MSG_RTS_WHILE_SENDING = 40604;
constexpr uint32_t TU_CPIC_MSG_PARTNER_DEALLOC = 40605;
constexpr uint32_t TU_CPIC_MSG_PARTNER_ABEND = 40606;
constexpr uint32_t TU_CPIC_MSG_PARAMETER_ERROR = 40607;
constexpr uint32_t TU_CPIC_MSG_PRODUCT_ERROR = 40649;
constexpr uint32_t TU_CPIC_MSG_PARTNER_ERROR = 40650;

// ---------------------------------------------------------------- set-up and teardown

// Accepts the attached conversation and binds tc.conn: TC_CONV_OK, or
// TC_ACCEPT_FAILED (nothing held; an accepted but unbound conversation has
// been deallocated abnormally).
[[nodiscard]] TC_EVENT tu_accept_conv(tr_tws* ws);
// Allocates a conversation to the partner of tc.conn (an LU 6.2 entry):
// TC_CONV_OK (sent first), TC_ALLOC_FAILED (nothing held) or TC_END_ABEND
// (an identifier is held; deallocate with TC_END_ABEND).
[[nodiscard]] TC_EVENT tu_allocate_conv(tr_tws* ws);
// Ends the conversation with kind TC_END_ABEND or TC_END_NORMAL; always
// TC_CONV_OK (a Deallocate that fails unexpectedly ends all transmission
// tasks). A normal end while the partner holds the send right after its
// error signal is made abnormal: CPI-C refuses the normal one there.
[[nodiscard]] TC_EVENT tu_dealloc_conv(tr_tws* ws, TC_EVENT kind);
// Emergency end after a product-specific CPI-C error: abnormal
// deallocation, then the end of this process's use of CPI-C.
void tu_dealloc_exit(tr_tws* ws);
// Refuses the attach that started the task (the value is not used); the
// workspace is left as it was.
void tu_reject_conv(tr_tws* ws, uint16_t value);
// The same refusal while the task's workspace is still being created: the
// init-exit callback of zeltr's task-table row.
void tu_reject_conv_early();

// Fills a block's partner LU name and mode name from the side information
// of its symbolic destination: 0, or 1 (logged) on a failure.
[[nodiscard]] uint16_t tu_get_cpic_info(tr_tws* ws, tc_lu62_block* block, const char* conn_name);
// The name of a CPI-C return code for a log insert; an unknown value in
// decimal, in one buffer that the next such call overwrites.
[[nodiscard]] const char* tu_cpic_rc(tr_tws* ws, CM_INT32 rc);

// ---------------------------------------------------------------- data transfer

// One logical record into tc.data_buffer (input TC_RECEIVE): TC_CONV_OK,
// TC_TURN_AROUND, TC_PARTNER_DEALLOC, TC_CONV_FAILED, TC_PARTNER_ERROR or
// TC_PROTOCOL_ERROR.
[[nodiscard]] TC_EVENT tu_rcv_buf_mgr(tr_tws* ws, TC_EVENT input);
// Sends the first tc.data_length bytes of tc.data_buffer (input TC_SEND):
// TC_CONV_OK, TC_PARTNER_ERROR, TC_PROTOCOL_ERROR or TC_CONV_FAILED; the
// data length is 0 afterwards.
[[nodiscard]] TC_EVENT tu_send_conv_mgr(tr_tws* ws, TC_EVENT input);
// Signals an error to the partner: TC_CONV_OK (signalled, this side may
// send), TC_PARTNER_DEALLOC (the partner had deallocated normally) or
// TC_SEND_ERROR_FAILED (the conversation is over: lost, refused, ended by
// the partner, or ended here because the partner answered with an error of
// its own). The sense code and condition report are left as they were.
[[nodiscard]] TC_EVENT tu_send_error(tr_tws* ws);
