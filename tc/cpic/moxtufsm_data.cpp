// Data transfer on the CPI-C conversation: the receive manager
// RCV_BUFFER_MGR, the send manager DS_xxx_SEND_CONVERSATION_MGR and the
// error signal. Each CPI-C outcome is classified by a table that reads like
// the outcome tables of the managers' design.
#include <errno.h>

#include <cstring>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_fsm.h"
#include "tc/cpic/moxtufsm_calls.h"

namespace {

TC_EVENT leave(const tc_scope& fn, TC_EVENT result) { return fn.ret(result, "return data = %hx"); }

const char (&conn_name(tr_tws* ws))[16] { return tc_conn_name(&ws->tc, ws->tc.conn); }

// ---------------------------------------------------------------- outcome classes

// What a CPI-C return code means for the conversation, as the data
// transfer operations treat it.
enum class rc_class {
    OK,
    REFUSED,          // 3, 5, 6, 8-11: the partner refused or never started it
    PARTNER_ABEND,    // 17, 30, 31
    PARTNER_DEALLOC,  // 18
    PRODUCT_ERROR,    // 20
    PARTNER_ERROR,    // 21, 22, 23
    RESOURCE_FAILURE, // 26, 27
    SVC_ERROR,        // 32, 33, 34
    UNEXPECTED,       // 24, 25 and every other code: all transmission tasks end
};

// Codes are grouped by what they mean for the conversation, not by which call may return them. A
// caller that accepts just part of a class, such as the purging variant of a program error on a
// send, has to test the code itself as well.
rc_class classify(CM_INT32 rc) {
    switch (rc) {
    case CM_OK: return rc_class::OK;
    case CM_CONVERSATION_TYPE_MISMATCH:
    case CM_PIP_NOT_SPECIFIED_CORRECTLY:
    case CM_SECURITY_NOT_VALID:
    case CM_SYNC_LVL_NOT_SUPPORTED_PGM:
    case CM_TPN_NOT_RECOGNIZED:
    case CM_TP_NOT_AVAILABLE_NO_RETRY:
    case CM_TP_NOT_AVAILABLE_RETRY: return rc_class::REFUSED;
    case CM_DEALLOCATED_ABEND:
    case CM_DEALLOCATED_ABEND_SVC:
    case CM_DEALLOCATED_ABEND_TIMER: return rc_class::PARTNER_ABEND;
    case CM_DEALLOCATED_NORMAL: return rc_class::PARTNER_DEALLOC;
    case CM_PRODUCT_SPECIFIC_ERROR: return rc_class::PRODUCT_ERROR;
    case CM_PROGRAM_ERROR_NO_TRUNC:
    case CM_PROGRAM_ERROR_PURGING:
    case CM_PROGRAM_ERROR_TRUNC: return rc_class::PARTNER_ERROR;
    case CM_RESOURCE_FAILURE_NO_RETRY:
    case CM_RESOURCE_FAILURE_RETRY: return rc_class::RESOURCE_FAILURE;
    case CM_SVC_ERROR_NO_TRUNC:
    case CM_SVC_ERROR_PURGING:
    case CM_SVC_ERROR_TRUNC: return rc_class::SVC_ERROR;
    default: return rc_class::UNEXPECTED;
    }
}

// The logs of a call's return code: 40649 for a product-specific error,
// 40650 for a partner's program error the call expects (`partner_error`),
// 40570 for anything else but success and (where it is an outcome) 18.
void log_rc(tr_tws* ws, const char* call, CM_INT32 rc, int err, bool partner_error, bool dealloc_is_outcome) {
    // Receive and Send_Error pass dealloc_is_outcome as true, so a normal deallocation there is
    // not logged as a failed call. Send_Data passes false, and code 18 is then logged as 40570.
    if (rc == CM_OK || (dealloc_is_outcome && rc == CM_DEALLOCATED_NORMAL)) return;
    // This is the one log that uses err. The callers copy errno straight after the CPI-C call
    // because the trace that follows may change it.
    if (rc == CM_PRODUCT_SPECIFIC_ERROR)
        co_log2(ws, TU_CPIC_MSG_PRODUCT_ERROR, 0, 0, nullptr, "%s|%d|%s", call, err, conn_name(ws));
    else if (partner_error)
        co_log2(ws, TU_CPIC_MSG_PARTNER_ERROR, 0, 0, nullptr, "%s|%s|%s", call, tu_cpic_rc(ws, rc), conn_name(ws));
    else
        co_log2(ws, TU_CPIC_MSG_CALL_FAILED, 0, 0, nullptr, "%s|%s|%s", call, tu_cpic_rc(ws, rc), conn_name(ws));
}

void log_sense(tr_tws* ws, uint32_t msg, uint32_t sense) {
    // The sense code is logged as its two halves: 0x10086047 appears as 1008 and 6047.
    co_log2(ws, msg, 0, 0, nullptr, "%s|%04.4hx|%04.4hx", conn_name(ws), static_cast<uint16_t>(sense >> 16),
            static_cast<uint16_t>(sense & 0xFFFF));
}

// The conversation failed: its sense code, with the condition report left empty.
void set_sense(tr_tws* ws, uint32_t sense) {
    ws->tc.sense_code = sense;
    ws->tc.snacr_len = 0;
}

// A refusal or the partner's abnormal end counts as a failed allocation of
// the connection.
void stamp_if_allocation_failed(tr_tws* ws, const char* fn, uint32_t sense) {
    if (sense == TU_CPIC_SENSE_ALLOC_FAILED || sense == TU_CPIC_SENSE_PARTNER_ABEND) cpic_stamp_failed_alloc(ws, fn);
}

// Local bookkeeping that makes no CPI-C call, for outcomes after which no conversation is left.
// Clearing conv_allocated makes a later Receive, Send_Data or Send_Error a fatal error. A held
// pending_rcv_event is not touched and can still be delivered.
void conversation_gone(tr_tws* ws) {
    ws->tc.conv_allocated = 0;
    cpic_note_partner_sends(ws, false);
}

// ---------------------------------------------------------------- RCV_BUFFER_MGR

constexpr uint16_t kRcvStates = 3;   // 1 start and end, 2 a Receive was made, 3 the pending event is the input

void log_bad_receive(tr_tws* ws, CM_INT32 rc, CM_INT32 data, CM_INT32 status, CM_INT32 rts) {
    co_log2(ws, TU_CPIC_MSG_BAD_RECEIVE, 0, 0, nullptr, "%s|%ld|%ld|%ld|%s", tu_cpic_rc(ws, rc),
            static_cast<long>(data), static_cast<long>(status), static_cast<long>(rts), conn_name(ws));
}

// The class of a successful Receive's outputs; 0 for a combination that
// cannot happen on this conversation. *protocol is set for the classes the
// partner may not send (confirmation, request to send, the send right in
// the middle of a record).
TC_EVENT classify_receive_ok(CM_INT32 data, CM_INT32 status, CM_INT32 rts, bool* protocol) {
    *protocol = false;
    // The status is judged first, so a confirmation request wins over whatever data or request to
    // send came with it. A status that is none of the known values gives TC_NO_INPUT with
    // *protocol false, which the caller treats as unexpected.
    if (status != CM_NO_STATUS_RECEIVED && status != CM_SEND_RECEIVED) {
        const TC_EVENT confirm = status == CM_CONFIRM_RECEIVED        ? TC_RCV_CONFIRM
                                 : status == CM_CONFIRM_SEND_RECEIVED ? TC_RCV_CONFIRM_SEND
                                 : status == CM_CONFIRM_DEALLOC_RECEIVED ? TC_RCV_CONFIRM_DEALLOC
                                                                         : TC_NO_INPUT;
        *protocol = confirm != TC_NO_INPUT;
        return confirm;
    }
    // This is tested before the data, so even a complete record counts as a protocol error when a
    // request to send arrives with it.
    if (rts != CM_REQ_TO_SEND_NOT_RECEIVED) {
        *protocol = true;
        return TC_RCV_REQUEST_TO_SEND;
    }
    // The pairs of data and status that are left once the confirmations and the request to send
    // are ruled out.
    struct row {
        CM_INT32 data, status;
        TC_EVENT input;
        bool protocol;
    };
    // The last row reports the send right inside an unfinished record under the request-to-send
    // input, because both end in the same protocol error action. No data together with no status
    // has no row on purpose: it falls through to TC_NO_INPUT.
    static constexpr row kRows[] = {
        {CM_COMPLETE_DATA_RECEIVED, CM_NO_STATUS_RECEIVED, TC_RCV_RECORD_COMPLETE, false},
        {CM_INCOMPLETE_DATA_RECEIVED, CM_NO_STATUS_RECEIVED, TC_RCV_RECORD_PART, false},
        {CM_NO_DATA_RECEIVED, CM_SEND_RECEIVED, TC_RCV_SEND_ONLY, false},
        {CM_COMPLETE_DATA_RECEIVED, CM_SEND_RECEIVED, TC_RCV_RECORD_AND_SEND, false},
        {CM_INCOMPLETE_DATA_RECEIVED, CM_SEND_RECEIVED, TC_RCV_REQUEST_TO_SEND, true},
    };
    for (const row& r : kRows) {
        if (r.data == data && r.status == status) {
            *protocol = r.protocol;
            return r.input;
        }
    }
    return TC_NO_INPUT;
}

// Action 1: one Receive; its outcome is the next input.
void act_receive(tr_tws* ws, fsm_step& step) {
    const char* fn = "tu_rcv_buf_mgr";
    // The check sits here and not in tu_rcv_buf_mgr because a held deallocation is still to be
    // handed out after conv_allocated has gone to 0, and that path makes no Receive.
    if (ws->tc.conv_allocated == 0) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    CM_INT32 requested = TC_DATA_BUFFER_SIZE;
    CM_INT32 data = 0, length = 0, status = 0, rts = 0, rc = 0;
    tc_trace(ws, TC_TRC_STATE, fn, "CPI-C Receive...");
    cmrcv(ws->tr.conv_id, ws->tc.data_buffer, &requested, &data, &length, &status, &rts, &rc);
    // Saved before the trace call, which could overwrite errno, and used for the product-specific
    // error log.
    const int err = errno;
    tc_trace(ws, TC_TRC_STATE, fn, "...rc = %ld, data_received = %ld, received length = %ld, status_received = %ld, "
             "rts = %ld", static_cast<long>(rc), static_cast<long>(data), static_cast<long>(length),
             static_cast<long>(status), static_cast<long>(rts));
    const rc_class cls = classify(rc);
    log_rc(ws, "CMRCV", rc, err, cls == rc_class::PARTNER_ERROR, true);
    // A normal deallocation can bring the last data with it, so code 18 counts as a delivery as
    // well as success. With every other code data_length becomes 0.
    const bool delivered = (rc == CM_OK || rc == CM_DEALLOCATED_NORMAL) && data != CM_NO_DATA_RECEIVED;
    // The library never hands out more than the buffer; a length outside it
    // is taken as nothing received.
    ws->tc.data_length = delivered && length >= 0 && length <= requested ? static_cast<uint16_t>(length) : 0;

    // The switch fills three results: the input for the state table, a sense code where 0 means
    // none, and a flag for outputs that fit no known case.
    TC_EVENT next = TC_NO_INPUT;
    uint32_t sense = 0;
    bool unexpected = false;
    switch (cls) {
    case rc_class::OK: {
        bool protocol = false;
        next = classify_receive_ok(data, status, rts, &protocol);
        // No input means the combination of outputs is unknown, which ends in the shutdown below,
        // unlike a protocol error, which is reported to the caller.
        if (next == TC_NO_INPUT) unexpected = true;
        if (protocol) {
            sense = TU_CPIC_SENSE_PROTOCOL;
            log_bad_receive(ws, rc, data, status, rts);
        }
        break;
    }
    case rc_class::PARTNER_DEALLOC:
        conversation_gone(ws);
        co_log2(ws, TU_CPIC_MSG_PARTNER_DEALLOC, 0, 0, nullptr, "%s", conn_name(ws));
        // The data decides how the end is told. Without data it is reported at once; with a
        // complete record the record goes first and the end is held for the next call; with a cut
        // record the end is reported at once and the odd Receive is logged.
        if (data == CM_NO_DATA_RECEIVED) {
            next = TC_PARTNER_DEALLOC;
        } else if (data == CM_COMPLETE_DATA_RECEIVED) {
            next = TC_RCV_RECORD_AND_DEALLOC;
        } else if (data == CM_INCOMPLETE_DATA_RECEIVED) {
            next = TC_PARTNER_DEALLOC;
            log_bad_receive(ws, rc, data, status, rts);
        } else {
            unexpected = true;
        }
        break;
    case rc_class::REFUSED:
        conversation_gone(ws);
        next = TC_ALLOC_FAILED;
        sense = TU_CPIC_SENSE_ALLOC_FAILED;
        break;
    case rc_class::PARTNER_ABEND:
        conversation_gone(ws);
        co_log2(ws, TU_CPIC_MSG_PARTNER_ABEND, 0, 0, nullptr, "%s", conn_name(ws));
        next = TC_END_ABEND;
        sense = TU_CPIC_SENSE_PARTNER_ABEND;
        break;
    case rc_class::PRODUCT_ERROR:
        tu_dealloc_exit(ws);
        next = TC_SEND_ERROR_FAILED;
        sense = TU_CPIC_SENSE_CONV_FAILED;
        break;
    // No sense code belongs to a partner's error. The send right is noted later, in
    // act_partner_error, when the table takes this input.
    case rc_class::PARTNER_ERROR: next = TC_PARTNER_ERROR; break;
    case rc_class::RESOURCE_FAILURE:
        conversation_gone(ws);
        next = TC_SEND_ERROR_FAILED;
        sense = TU_CPIC_SENSE_CONV_FAILED;
        break;
    case rc_class::SVC_ERROR:
        // The partner's error signal kept the send right with the partner.
        cpic_note_partner_sends(ws, true);
        next = TC_RCV_SVC_ERROR;
        sense = TU_CPIC_SENSE_PROTOCOL;
        break;
    // next stays TC_NO_INPUT here, an input for which kRcvRows has no row.
    case rc_class::UNEXPECTED: tu_shutdown(&ws->tc);
    }
    if (unexpected) {
        log_bad_receive(ws, rc, data, status, rts);
        tu_shutdown(&ws->tc);
    }
    // With sense 0, as after a partner's error or a normal deallocation, the sense code stored
    // earlier stays as it was.
    if (sense != 0) {
        set_sense(ws, sense);
        log_sense(ws, TU_CPIC_MSG_RCV_SENSE, sense);
        stamp_if_allocation_failed(ws, fn, sense);
    }
    // The table takes this input in state 2. TC_RCV_RECORD_PART leads back to act_receive; the
    // other inputs listed there end the run with a result.
    step.next_input = next;
}

void act_result(fsm_step& step, TC_EVENT result) { *step.result = result; }
void act_record(tr_tws*, fsm_step& step) { act_result(step, TC_CONV_OK); }
void act_turn(tr_tws*, fsm_step& step) { act_result(step, TC_TURN_AROUND); }
void act_protocol(tr_tws*, fsm_step& step) { act_result(step, TC_PROTOCOL_ERROR); }
void act_failed(tr_tws*, fsm_step& step) { act_result(step, TC_CONV_FAILED); }
void act_dealloc(tr_tws*, fsm_step& step) { act_result(step, TC_PARTNER_DEALLOC); }
void act_partner_error(tr_tws* ws, fsm_step& step) {
    // After its error signal the partner holds the send right, so this side has to go on
    // receiving.
    cpic_note_partner_sends(ws, true);
    act_result(step, TC_PARTNER_ERROR);
}
void act_record_hold_turn(tr_tws* ws, fsm_step& step) {
    // The caller gets the record now and the turn-around on its next receive. The send right is
    // noted as this side's at once, yet tu_send_conv_mgr refuses to send until the held event has
    // been fetched.
    ws->tr.pending_rcv_event = TC_TURN_AROUND;
    cpic_note_partner_sends(ws, false);
    act_result(step, TC_CONV_OK);
}
void act_record_hold_dealloc(tr_tws* ws, fsm_step& step) {
    // act_receive has already marked the conversation as gone, so from here the held event is all
    // that is left of it.
    ws->tr.pending_rcv_event = TC_PARTNER_DEALLOC;
    act_result(step, TC_CONV_OK);
}
// The held event serves directly as the next input. TC_CONV_OK stands for nothing held and leads
// to a real Receive.
void act_pending_input(tr_tws* ws, fsm_step& step) { step.next_input = ws->tr.pending_rcv_event; }
void act_pending_turn(tr_tws* ws, fsm_step& step) {
    // Cleared so that the event is reported once. The buffer and data_length are left alone and
    // still describe the record delivered before, so a caller must go by the result and not by the
    // length.
    ws->tr.pending_rcv_event = TC_CONV_OK;
    act_result(step, TC_TURN_AROUND);
}
void act_pending_dealloc(tr_tws* ws, fsm_step& step) {
    // With the event cleared and conv_allocated at 0, a further receive would end in the fatal
    // check of act_receive.
    ws->tr.pending_rcv_event = TC_CONV_OK;
    act_result(step, TC_PARTNER_DEALLOC);
}
// A bare turn-around gives the send right back to this side.
void act_send_right(tr_tws* ws, fsm_step& step) {
    cpic_note_partner_sends(ws, false);
    act_turn(ws, step);
}

// Each row holds state, input, next state and the number of the action, counted from 1. A record
// that comes with the send right runs 1 to 3 (action 10), 3 to 2 (action 1), 2 to 1 (action 8) and
// returns TC_CONV_OK. The next call runs 1 to 3 (action 10), 3 to 1 (action 11) and returns
// TC_TURN_AROUND without a Receive.
constexpr fsm_row kRcvRows[] = {
    {1, TC_RECEIVE, 3, 10},
    {3, TC_CONV_OK, 2, 1},
    {3, TC_TURN_AROUND, 1, 11},
    {3, TC_PARTNER_DEALLOC, 1, 12},
    {2, TC_RCV_RECORD_COMPLETE, 1, 2},
    {2, TC_RCV_RECORD_PART, 2, 1},
    {2, TC_RCV_SEND_ONLY, 1, 3},
    {2, TC_RCV_CONFIRM_SEND, 1, 4},
    {2, TC_RCV_CONFIRM, 1, 4},
    {2, TC_RCV_CONFIRM_DEALLOC, 1, 4},
    {2, TC_RCV_REQUEST_TO_SEND, 1, 4},
    {2, TC_RCV_RECORD_AND_SEND, 1, 8},
    {2, TC_RCV_RECORD_AND_DEALLOC, 1, 9},
    {2, TC_PARTNER_ERROR, 1, 7},
    {2, TC_SEND_ERROR_FAILED, 1, 5},
    {2, TC_ALLOC_FAILED, 1, 5},
    {2, TC_END_ABEND, 1, 5},
    {2, TC_RCV_SVC_ERROR, 1, 4},
    {2, TC_PARTNER_DEALLOC, 1, 6},
};
// The position in this array is the action number used in kRcvRows, so a new action belongs at the
// end, or the rows must be renumbered.
void (*const kRcvActions[])(tr_tws*, fsm_step&) = {
    act_receive,          // 1
    act_record,           // 2
    act_send_right,       // 3
    act_protocol,         // 4
    act_failed,           // 5
    act_dealloc,          // 6
    act_partner_error,    // 7
    act_record_hold_turn, // 8
    act_record_hold_dealloc, // 9
    act_pending_input,    // 10
    act_pending_turn,     // 11
    act_pending_dealloc,  // 12
};
// Ties the array to the highest action number in the rows. It notices a missing or extra entry but
// not two entries that changed places.
static_assert(sizeof kRcvActions / sizeof kRcvActions[0] == 12);
const fsm_def<tr_tws> kRcvBufferMgr{"RCV_BUFFER_MGR", kRcvStates, kRcvRows, kRcvActions};

// ---------------------------------------------------------------- DS_xxx_SEND_CONVERSATION_MGR

constexpr uint16_t kSendStates = 2;   // 1 start and end, 2 Send_Data was called

void act_send(tr_tws* ws, fsm_step& step) {
    const char* fn = "tu_send_conv_mgr";
    // An empty send is a caller's error. As data_length is cleared after each send, calling again
    // without new data ends here too.
    if (ws->tc.data_length == 0) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    const CM_INT32 length = ws->tc.data_length;
    CM_INT32 rts = 0, rc = 0;
    // The partner acts on what it hears: what the engine recorded before
    // goes to the disk for good first.
    tu_sl_sync(&ws->tc);
    tc_trace(ws, TC_TRC_STATE, fn, "CPI-C Send_Data... %lu bytes", static_cast<unsigned long>(length));
    cmsend(ws->tr.conv_id, ws->tc.data_buffer, &length, &rts, &rc);
    const int err = errno;
    tc_trace(ws, TC_TRC_STATE, fn, "...rc = %ld, rts = %ld", static_cast<long>(rc), static_cast<long>(rts));
    const rc_class cls = classify(rc);
    // Of the three program errors just the purging one is expected on a send. The other two are
    // logged as a failed call and end in the shutdown branch below.
    log_rc(ws, "CMSEND", rc, err, rc == CM_PROGRAM_ERROR_PURGING, false);
    TC_EVENT next = TC_NO_INPUT;
    uint32_t sense = 0;
    if (cls == rc_class::OK) {
        next = TC_CONV_OK;
        // The send itself succeeded, but a request to send from the partner turns the result into
        // a protocol error. The sense code is not changed for it.
        if (rts != CM_REQ_TO_SEND_NOT_RECEIVED) {
            co_log2(ws, TU_CPIC_MSG_RTS_WHILE_SENDING, 0, 0, nullptr, "%s|%s", "CMSEND", conn_name(ws));
            next = TC_RTS_RECEIVED;
        }
    } else if (cls == rc_class::REFUSED) {
        conversation_gone(ws);
        next = TC_ALLOC_FAILED;
        sense = TU_CPIC_SENSE_ALLOC_FAILED;
    } else if (cls == rc_class::PARTNER_ABEND) {
        conversation_gone(ws);
        co_log2(ws, TU_CPIC_MSG_PARTNER_ABEND, 0, 0, nullptr, "%s", conn_name(ws));
        next = TC_END_ABEND;
        sense = TU_CPIC_SENSE_PARTNER_ABEND;
    } else if (cls == rc_class::PRODUCT_ERROR) {
        tu_dealloc_exit(ws);
        next = TC_SEND_ERROR_FAILED;
        sense = TU_CPIC_SENSE_CONV_FAILED;
    } else if (rc == CM_PROGRAM_ERROR_PURGING) {
        cpic_note_partner_sends(ws, true);
        next = TC_PARTNER_ERROR;
    } else if (cls == rc_class::RESOURCE_FAILURE) {
        conversation_gone(ws);
        next = TC_SEND_ERROR_FAILED;
        sense = TU_CPIC_SENSE_CONV_FAILED;
    } else if (rc == CM_SVC_ERROR_PURGING) {
        cpic_note_partner_sends(ws, true);
        next = TC_RCV_SVC_ERROR;
        sense = TU_CPIC_SENSE_PROTOCOL;
    } else {
        // Reached by a normal deallocation, by the program and service errors that are not the
        // purging kind, and by the codes classed as unexpected.
        tu_shutdown(&ws->tc);
    }
    // A successful send and a partner's error keep the sense code stored earlier; the other
    // outcomes overwrite it.
    if (rc != CM_OK && rc != CM_PROGRAM_ERROR_PURGING) {
        set_sense(ws, sense);
        log_sense(ws, TU_CPIC_MSG_SEND_SENSE, sense);
        stamp_if_allocation_failed(ws, fn, sense);
    }
    // Cleared after a failure as well as after success, so the same data is not sent twice by a
    // repeated call.
    ws->tc.data_length = 0;
    step.next_input = next;
}
void act_sent(tr_tws*, fsm_step& step) { act_result(step, TC_CONV_OK); }

// Same layout as kRcvRows. A good send runs 1 to 2 (action 1), which makes the call, and then 2 to
// 1 (action 2), which returns TC_CONV_OK.
constexpr fsm_row kSendRows[] = {
    {1, TC_SEND, 2, 1},
    {2, TC_CONV_OK, 1, 2},
    {2, TC_PARTNER_ERROR, 1, 4},
    {2, TC_SEND_ERROR_FAILED, 1, 3},
    {2, TC_ALLOC_FAILED, 1, 3},
    {2, TC_END_ABEND, 1, 3},
    {2, TC_RCV_SVC_ERROR, 1, 5},
    {2, TC_RTS_RECEIVED, 1, 5},
};
void act_send_partner_error(tr_tws*, fsm_step& step) { act_result(step, TC_PARTNER_ERROR); }
// Numbered from 1 in this order, as kSendRows expects: act_failed is 3, act_send_partner_error 4
// and act_protocol 5.
void (*const kSendActions[])(tr_tws*, fsm_step&) = {act_send, act_sent, act_failed, act_send_partner_error,
                                                    act_protocol};
const fsm_def<tr_tws> kSendConvMgr{"DS_xxx_SEND_CONVERSATION_MGR", kSendStates, kSendRows, kSendActions};

// ---------------------------------------------------------------- the error signal

struct serr_outcome {
    // What tu_send_error returns, before its last switch folds several failures into
    // TC_SEND_ERROR_FAILED.
    TC_EVENT result;
    uint32_t own_code;   // the error signal's own report code, 0 none
};

}  // namespace

// The table accepts TC_RECEIVE as the starting input. One call yields one result: a record, a
// turn-around, the partner's deallocation or error, a protocol error or a failed conversation. Two
// facts that arrive together take two calls.
TC_EVENT tu_rcv_buf_mgr(tr_tws* ws, TC_EVENT input) {
    tc_scope fn(ws, "tu_rcv_buf_mgr");
    return leave(fn, fsm_run(ws, kRcvBufferMgr, input));
}

TC_EVENT tu_send_conv_mgr(tr_tws* ws, TC_EVENT input) {
    tc_scope fn(ws, "tu_send_conv_mgr");
    // A held event has to be fetched with a receive before sending; otherwise the caller would
    // send without knowing that the turn has changed or that the partner has ended.
    if (ws->tc.conv_allocated == 0 || ws->tr.pending_rcv_event != TC_CONV_OK) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    return leave(fn, fsm_run(ws, kSendConvMgr, input));
}

// Settles a held receive event first, then signals the error and reduces the outcome to what the
// caller acts on: signalled, partner deallocated, or signal failed.
TC_EVENT tu_send_error(tr_tws* ws) {
    tc_scope fn(ws, "tu_send_error");
    // Must come before the allocation check below: the held deallocation has already set
    // conv_allocated to 0, and the check would make this ordinary case fatal.
    if (ws->tr.pending_rcv_event == TC_PARTNER_DEALLOC) {
        tc_trace(ws, TC_TRC_STATE, fn, "pending receive event is DEALLOC_NORMAL - send error omitted");
        ws->tr.pending_rcv_event = TC_CONV_OK;
        return leave(fn, TC_PARTNER_DEALLOC);
    }
    // The held turn-around can be dropped because the send right was already noted as this side's
    // when the event was held.
    if (ws->tr.pending_rcv_event == TC_TURN_AROUND) {
        tc_trace(ws, TC_TRC_STATE, fn, "pending receive event is CHANGE_DIRN");
        ws->tr.pending_rcv_event = TC_CONV_OK;
    }
    if (ws->tc.conv_allocated == 0 || ws->tr.pending_rcv_event != TC_CONV_OK) TU_FATAL(ws, fn, TU_CPIC_MODULE);

    CM_INT32 rts = 0, rc = 0;
    // As before a send, what was recorded goes to disk before the partner can react to the signal.
    tu_sl_sync(&ws->tc);
    tc_trace(ws, TC_TRC_STATE, fn, "CPI-C Send_Error...");
    cmserr(ws->tr.conv_id, &rts, &rc);
    const int err = errno;
    cpic_trace_rc(ws, fn, rc);
    log_rc(ws, "CMSERR", rc, err, rc == CM_PROGRAM_ERROR_PURGING, true);

    // TC_NO_INPUT marks an outcome not yet recognised; if no case replaces it, the shutdown below
    // follows.
    serr_outcome out{TC_NO_INPUT, 0};
    switch (classify(rc)) {
    case rc_class::OK:
        // A successful Send_Error leaves this side with the send right, even if the partner was
        // sending before.
        cpic_note_partner_sends(ws, false);
        out = {TC_CONV_OK, 0};
        break;
    case rc_class::REFUSED:
        conversation_gone(ws);
        out = {TC_ALLOC_FAILED, TU_CPIC_SENSE_ALLOC_FAILED};
        break;
    case rc_class::PARTNER_ABEND:
        conversation_gone(ws);
        co_log2(ws, TU_CPIC_MSG_PARTNER_ABEND, 0, 0, nullptr, "%s", conn_name(ws));
        out = {TC_END_ABEND, TU_CPIC_SENSE_PARTNER_ABEND};
        break;
    case rc_class::PARTNER_DEALLOC:
        conversation_gone(ws);
        co_log2(ws, TU_CPIC_MSG_PARTNER_DEALLOC, 0, 0, nullptr, "%s", conn_name(ws));
        out = {TC_PARTNER_DEALLOC, 0};
        break;
    case rc_class::PRODUCT_ERROR:
        tu_dealloc_exit(ws);
        out = {TC_SEND_ERROR_FAILED, TU_CPIC_SENSE_CONV_FAILED};
        break;
    case rc_class::RESOURCE_FAILURE:
        conversation_gone(ws);
        out = {TC_SEND_ERROR_FAILED, TU_CPIC_SENSE_CONV_FAILED};
        break;
    case rc_class::PARTNER_ERROR:
        // The other two program errors leave out unchanged and so lead to the shutdown, just as on
        // a send.
        if (rc == CM_PROGRAM_ERROR_PURGING) out = {TC_PARTNER_ERROR, 0};
        break;
    case rc_class::SVC_ERROR:
        if (rc == CM_SVC_ERROR_PURGING) out = {TC_RCV_SVC_ERROR, TU_CPIC_SENSE_PROTOCOL};
        break;
    case rc_class::UNEXPECTED: break;
    }
    if (out.result == TC_NO_INPUT) tu_shutdown(&ws->tc);
    // Unlike the receive and send managers, this function does not store the code in
    // ws->tc.sense_code; it goes to the log and to the failed-allocation check.
    if (rc != CM_OK && rc != CM_DEALLOCATED_NORMAL && rc != CM_PROGRAM_ERROR_PURGING)
        log_sense(ws, TU_CPIC_MSG_SERR_SENSE, out.own_code);
    stamp_if_allocation_failed(ws, fn, out.own_code);

    // The error could not be signalled and the error report that was to
    // follow cannot go: the conversation ends here, so that the caller ends
    // its turn as after a failed signal instead of ending the node.
    switch (out.result) {
    // Both sides signalled at once and the partner's error won. For example,
    // CM_PROGRAM_ERROR_PURGING gives TC_PARTNER_ERROR above, the conversation is then ended
    // abnormally, and the caller receives TC_SEND_ERROR_FAILED with conv_allocated at 0.
    case TC_PARTNER_ERROR:
    case TC_RCV_SVC_ERROR:
        tc_trace(ws, TC_TRC_STATE, fn, "error not signalled - conversation ended abnormally");
        // Failures are logged inside; the conversation ends either way.
        (void)cpic_abend(ws, fn, ws->tr.conv_id, conn_name(ws));
        conversation_gone(ws);
        out.result = TC_SEND_ERROR_FAILED;
        break;
    case TC_ALLOC_FAILED:
    // The conversation is already marked as gone in these two cases, so only the result is changed
    // to the common failure value.
    case TC_END_ABEND: out.result = TC_SEND_ERROR_FAILED; break;
    default: break;
    }
    return leave(fn, out.result);
}
