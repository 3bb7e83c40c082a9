// The CPI-C conversation's set-up and teardown: accept and bind an
// attached conversation, allocate through side information, refuse an
// attach, deallocate, and the names of CPI-C return codes.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_trace.h"
#include "tc/cpic/moxtufsm_calls.h"

namespace {

constexpr CM_INT32 kTpNameLength = 7;
constexpr size_t kPartnerLuBuffer = CM_PARTNER_LU_NAME_MAX + 1;
constexpr size_t kModeBuffer = CM_MODE_NAME_MAX + 1;

// The layer's memory of a partner holding the send right after its error;
// one conversation per process.
struct partner_turn {
    bool set = false;
    uint8_t conv_id[TR_CONV_ID_SIZE] = {};
} g_partner_turn;

TC_EVENT leave(const tc_scope& fn, TC_EVENT result) { return fn.ret(result, "return data = %hx"); }

void specify_tp_names() {
    CM_INT32 rc = 0;
    for (const char* name : {TU_TP_SNAD007, TU_TP_SNAD008})
        cmsltp(reinterpret_cast<const unsigned char*>(name), &kTpNameLength, &rc);
}

// The block's symbolic destination as CPI-C takes it: blank-padded.
void sym_dest_name(const tc_lu62_block& block, unsigned char (&name)[CM_SYM_DEST_NAME_SIZE]) {
    std::memset(name, ' ', sizeof name);
    for (size_t i = 0; i < sizeof name && block.symbolic_destination[i] != '\0'; ++i)
        name[i] = static_cast<unsigned char>(block.symbolic_destination[i]);
}

// Accept_Conversation, with Wait_For_Conversation when the accept is left
// incomplete: the accept's outcome.
CM_INT32 accept_attached(unsigned char* conv_id) {
    CM_INT32 rc = 0;
    cmaccp(conv_id, &rc);
    if (rc == CM_OPERATION_INCOMPLETE) {
        CM_INT32 wait_rc = 0;
        cmwait(conv_id, &rc, &wait_rc);
    }
    return rc;
}

// Takes the attached conversation for both local TP names: true when it
// was accepted, else the failure is logged.
bool accept_logged(tr_tws* ws, const char* fn, unsigned char* conv_id) {
    specify_tp_names();
    cpic_trace_call(ws, fn, "CMACCP");
    const CM_INT32 rc = accept_attached(conv_id);
    const int err = errno;
    cpic_trace_rc(ws, fn, rc);
    if (rc == CM_OK) return true;
    cpic_log_failure(ws, "CMACCP", rc, err, "");
    if (rc == CM_PROGRAM_STATE_CHECK) co_log2(ws, TU_CPIC_MSG_ACCEPT_STATE, 0, 0, nullptr, "");
    return false;
}

// Extracts a name of at most `max` characters into a zeroed buffer of
// max + 1 bytes: true when the call succeeded.
template <typename Extract>
bool extract_name(tr_tws* ws, const char* fn, const char* call, Extract extract, unsigned char* buffer, size_t max) {
    std::memset(buffer, 0, max + 1);
    CM_INT32 length = 0;
    CM_INT32 rc = 0;
    cpic_trace_call(ws, fn, call);
    extract(ws->tr.conv_id, buffer, &length, &rc);
    const int err = errno;
    cpic_trace_rc(ws, fn, rc);
    if (rc != CM_OK) {
        cpic_log_failure(ws, call, rc, err, "");
        return false;
    }
    if (length < 0 || static_cast<size_t>(length) > max) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    return true;
}

// The first LU 6.2 connection whose mode name of the workspace's direction
// is `mode`; false when none has it.
bool bind_by_mode(tr_tws* ws, const char* fn, const char* partner_lu, const char* mode, uint16_t* conn) {
    const tc_control_segment* ctl = ws->tc.ctl;
    const uint16_t count = ctl->conn_count < TC_MAX_CONNECTIONS ? ctl->conn_count : TC_MAX_CONNECTIONS;
    if (ws->tc.dir >= TC_DIRECTIONS) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    for (uint16_t i = 0; i < count; ++i) {
        const tc_connection_entry& e = ctl->conn[i];
        const tc_lu62_block& block = e.transport.lu62[ws->tc.dir];
        tc_trace(ws, TC_TRC_STATE, fn, "compare lu_name: <%s>, lu_alias:<%s>", partner_lu, block.partner_lu);
        tc_trace(ws, TC_TRC_STATE, fn, "compare mode_name: rx<%s>, cf<%s>", mode, block.mode_name);
        if (e.conn_type == static_cast<uint8_t>(CONN_TYPE::LU62) &&
            std::strncmp(block.mode_name, mode, sizeof block.mode_name) == 0) {
            *conn = i;
            return true;
        }
    }
    return false;
}

// One call of the allocation's chain: traced, and on failure logged with
// the connection's name; true when it succeeded.
bool alloc_step(tr_tws* ws, const char* fn, const char* call, CM_INT32 rc, int err) {
    cpic_trace_rc(ws, fn, rc);
    if (rc == CM_OK) return true;
    cpic_log_failure(ws, call, rc, err, tc_conn_name(&ws->tc, ws->tc.conn));
    return false;
}

}  // namespace

// ---------------------------------------------------------------- shared with the data transfer

void cpic_trace_call(tr_tws* ws, const char* fn, const char* call) {
    tc_trace(ws, TC_TRC_STATE, fn, "CPI-C %s...", call);
}

void cpic_trace_rc(tr_tws* ws, const char* fn, CM_INT32 rc) {
    tc_trace(ws, TC_TRC_STATE, fn, "...rc = %ld", static_cast<long>(rc));
}

void cpic_log_failure(tr_tws* ws, const char* call, CM_INT32 rc, int err, const char* third) {
    if (rc == CM_PRODUCT_SPECIFIC_ERROR)
        co_log2(ws, TU_CPIC_MSG_PRODUCT_ERROR, 0, 0, nullptr, "%s|%d|%s", call, err, third);
    else
        co_log2(ws, TU_CPIC_MSG_CALL_FAILED, 0, 0, nullptr, "%s|%s|%s", call, tu_cpic_rc(ws, rc), third);
}

CM_INT32 cpic_abend(tr_tws* ws, const char* fn, const unsigned char* conv_id, const char* third) {
    CM_INT32 rc = 0;
    cpic_trace_call(ws, fn, "CMSDT");
    cmsdt(conv_id, &CM_DEALLOCATE_ABEND, &rc);
    int err = errno;
    cpic_trace_rc(ws, fn, rc);
    if (rc != CM_OK) cpic_log_failure(ws, "CMSDT", rc, err, third);
    cpic_trace_call(ws, fn, "CMDEAL");
    cmdeal(conv_id, &rc);
    err = errno;
    cpic_trace_rc(ws, fn, rc);
    if (rc != CM_OK) cpic_log_failure(ws, "CMDEAL", rc, err, third);
    return rc;
}

void cpic_stamp_failed_alloc(tr_tws* ws, const char* fn) {
    tc_connection_entry& entry = tc_conn_entry(&ws->tc, ws->tc.conn, fn, TU_CPIC_MODULE);
    if (ws->tc.dir >= TC_DIRECTIONS) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    tc_sema_take(&ws->tc, ws->tc.table_sema, fn, TU_CPIC_MODULE);
    entry.failed_alloc_time[ws->tc.dir] = now;
    tc_sema_give(&ws->tc, ws->tc.table_sema, fn, TU_CPIC_MODULE);
}

tc_lu62_block& cpic_lu62_block(tr_tws* ws, const char* fn) {
    tc_connection_entry& entry = tc_conn_entry(&ws->tc, ws->tc.conn, fn, TU_CPIC_MODULE);
    if (entry.conn_type != static_cast<uint8_t>(CONN_TYPE::LU62) || ws->tc.dir >= TC_DIRECTIONS)
        TU_FATAL(ws, fn, TU_CPIC_MODULE);
    return entry.transport.lu62[ws->tc.dir];
}

void cpic_note_partner_sends(tr_tws* ws, bool partner_sends) {
    g_partner_turn.set = partner_sends;
    std::memcpy(g_partner_turn.conv_id, ws->tr.conv_id, sizeof g_partner_turn.conv_id);
}

bool cpic_partner_sends(tr_tws* ws) {
    return g_partner_turn.set && std::memcmp(g_partner_turn.conv_id, ws->tr.conv_id, TR_CONV_ID_SIZE) == 0;
}

// ---------------------------------------------------------------- the interface

TC_EVENT tu_accept_conv(tr_tws* ws) {
    tc_scope fn(ws, "tu_accept_conv");
    if (ws->tc.conv_allocated == 1) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    TC_EVENT result = TC_ACCEPT_FAILED;
    unsigned char conv_id[CM_CONVERSATION_ID_SIZE] = {};
    if (!accept_logged(ws, fn, conv_id)) {
        fn.quit();
        return leave(fn, result);
    }
    ws->tc.conv_allocated = 1;
    std::memcpy(ws->tr.conv_id, conv_id, sizeof ws->tr.conv_id);
    cpic_note_partner_sends(ws, false);
    tc_trace(ws, TC_TRC_FLOW, fn, "conv id = %2.2x%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", conv_id[0], conv_id[1],
             conv_id[2], conv_id[3], conv_id[4], conv_id[5], conv_id[6], conv_id[7]);

    unsigned char partner_lu[kPartnerLuBuffer];
    unsigned char mode[kModeBuffer];
    const bool named = extract_name(ws, fn, "CMEPLN", cmepln, partner_lu, CM_PARTNER_LU_NAME_MAX) &&
                       extract_name(ws, fn, "CMEMN", cmemn, mode, CM_MODE_NAME_MAX);
    if (named) {
        const char* lu_text = reinterpret_cast<const char*>(partner_lu);
        const char* mode_text = reinterpret_cast<const char*>(mode);
        uint16_t conn = 0;
        if (bind_by_mode(ws, fn, lu_text, mode_text, &conn)) {
            ws->tc.conn = conn;
            co_log2(ws, TU_CPIC_MSG_BOUND, 0, 0, nullptr, "%s", tc_conn_name(&ws->tc, conn));
            result = TC_CONV_OK;
        } else {
            ws->tc.conn = 0;
            co_log2(ws, TU_CPIC_MSG_NO_MODE, 0, 0, nullptr, "%s|%s", lu_text, mode_text);
        }
    }
    if (result != TC_CONV_OK) {
        // Accepted but not served: the partner is told with an abnormal end.
        ws->tc.conv_allocated = 0;
        // Failures are logged inside; the conversation ends either way.
        (void)cpic_abend(ws, fn, conv_id, "");
        fn.quit();
    }
    return leave(fn, result);
}

TC_EVENT tu_allocate_conv(tr_tws* ws) {
    tc_scope fn(ws, "tu_allocate_conv");
    if (ws->tc.conv_allocated == 1) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    TC_EVENT result = TC_ALLOC_FAILED;
    const tc_lu62_block& block = cpic_lu62_block(ws, fn);
    tc_trace(ws, TC_TRC_FLOW, fn, "Destination name = %s", block.symbolic_destination);

    unsigned char sym_dest[CM_SYM_DEST_NAME_SIZE];
    sym_dest_name(block, sym_dest);
    unsigned char conv_id[CM_CONVERSATION_ID_SIZE] = {};
    CM_INT32 rc = 0;
    cpic_trace_call(ws, fn, "CMINIT");
    cminit(conv_id, sym_dest, &rc);
    bool ok = alloc_step(ws, fn, "CMINIT", rc, errno);
    if (ok) {
        ws->tc.conv_allocated = 1;
        std::memcpy(ws->tr.conv_id, conv_id, sizeof ws->tr.conv_id);
        cpic_note_partner_sends(ws, false);
        tc_trace(ws, TC_TRC_FLOW, fn, "conv id = %2.2x%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", conv_id[0], conv_id[1],
                 conv_id[2], conv_id[3], conv_id[4], conv_id[5], conv_id[6], conv_id[7]);
        result = TC_END_ABEND;
        cpic_trace_call(ws, fn, "CMSCT");
        cmsct(conv_id, &CM_BASIC_CONVERSATION, &rc);
        ok = alloc_step(ws, fn, "CMSCT", rc, errno);
    }
    if (ok) {
        cpic_trace_call(ws, fn, "XCSCST");
        xcscst(conv_id, &XC_SECURITY_NONE, &rc);
        ok = alloc_step(ws, fn, "CXSCST", rc, errno);
    }
    if (ok) {
        cpic_trace_call(ws, fn, "CMALLC");
        cmallc(conv_id, &rc);
        ok = alloc_step(ws, fn, "CMALLC", rc, errno);
        if (rc == CM_PARAMETER_ERROR)
            co_log2(ws, TU_CPIC_MSG_PARAMETER_ERROR, 0, 0, nullptr, "%s|%hu|%s", block.symbolic_destination,
                    ws->tc.dir, tc_conn_name(&ws->tc, ws->tc.conn));
        if (rc == CM_OK) {
            result = TC_CONV_OK;
        } else if (rc == CM_ALLOCATE_FAILURE_NO_RETRY || rc == CM_ALLOCATE_FAILURE_RETRY ||
                   rc == CM_SYNC_LVL_NOT_SUPPORTED_LU) {
            // The conversation is gone with its allocation.
            result = TC_ALLOC_FAILED;
            ws->tc.conv_allocated = 0;
        }
    }
    if (ok) {
        // The allocation request leaves at once.
        cpic_trace_call(ws, fn, "CMFLUS");
        cmflus(conv_id, &rc);
        ok = alloc_step(ws, fn, "CMFLUS", rc, errno);
        if (!ok) result = TC_END_ABEND;
    }
    if (!ok) {
        ws->tc.sense_code = TU_CPIC_SENSE_ALLOC_FAILED;
        ws->tc.snacr_len = 0;
        cpic_stamp_failed_alloc(ws, fn);
        co_log2(ws, TU_CPIC_MSG_ALLOC_FAILED, 0, 0, nullptr, "%s|%04.4hx|%04.4hx", tc_conn_name(&ws->tc, ws->tc.conn),
                static_cast<uint16_t>(ws->tc.sense_code >> 16), static_cast<uint16_t>(ws->tc.sense_code & 0xFFFF));
        fn.quit();
        return leave(fn, result);
    }
    co_log2(ws, TU_CPIC_MSG_ALLOCATED, 0, 0, nullptr, "%s", tc_conn_name(&ws->tc, ws->tc.conn));
    return leave(fn, result);
}

TC_EVENT tu_dealloc_conv(tr_tws* ws, TC_EVENT kind) {
    tc_scope fn(ws, "tu_dealloc_conv");
    if (kind == TC_END_NORMAL && ws->tr.pending_rcv_event != TC_CONV_OK) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    if (ws->tr.pending_rcv_event == TC_PARTNER_DEALLOC) {
        tc_trace(ws, TC_TRC_STATE, fn, "pending receive event is DEALLOC_NORMAL - deallocate omitted");
        ws->tr.pending_rcv_event = TC_CONV_OK;
        return leave(fn, TC_CONV_OK);
    }
    if (ws->tr.pending_rcv_event == TC_TURN_AROUND) {
        tc_trace(ws, TC_TRC_STATE, fn, "pending receive event is CHANGE_DIRN");
        ws->tr.pending_rcv_event = TC_CONV_OK;
    }
    if (ws->tc.conv_allocated == 0 || ws->tr.pending_rcv_event != TC_CONV_OK) TU_FATAL(ws, fn, TU_CPIC_MODULE);
    CM_INT32 type = 0;
    if (kind == TC_END_ABEND) {
        type = CM_DEALLOCATE_ABEND;
    } else if (kind == TC_END_NORMAL) {
        // While the partner holds the send right after its error signal only
        // an abnormal end is possible.
        type = cpic_partner_sends(ws) ? CM_DEALLOCATE_ABEND : CM_DEALLOCATE_FLUSH;
        if (type == CM_DEALLOCATE_ABEND)
            tc_trace(ws, TC_TRC_STATE, fn, "partner holds the send right - deallocating abnormally");
    } else {
        TU_FATAL(ws, fn, TU_CPIC_MODULE);
    }
    const char (&name)[16] = tc_conn_name(&ws->tc, ws->tc.conn);
    CM_INT32 rc = 0;
    cpic_trace_call(ws, fn, "CMSDT");
    cmsdt(ws->tr.conv_id, &type, &rc);
    int err = errno;
    cpic_trace_rc(ws, fn, rc);
    if (rc != CM_OK) cpic_log_failure(ws, "CMSDT", rc, err, name);
    cpic_trace_call(ws, fn, "CMDEAL");
    cmdeal(ws->tr.conv_id, &rc);
    err = errno;
    cpic_trace_rc(ws, fn, rc);
    if (rc == CM_OK)
        co_log2(ws, TU_CPIC_MSG_DEALLOCATED, 0, 0, nullptr, "%s", name);
    else
        cpic_log_failure(ws, "CMDEAL", rc, err, name);
    // After a failed allocation the identifier names no conversation any more.
    if (rc == CM_OK || rc == CM_PRODUCT_SPECIFIC_ERROR ||
        (rc == CM_PROGRAM_PARAMETER_CHECK && ws->tc.sense_code == TU_CPIC_SENSE_ALLOC_FAILED)) {
        ws->tc.conv_allocated = 0;
        cpic_note_partner_sends(ws, false);
    } else {
        tu_shutdown(&ws->tc);
    }
    return leave(fn, TC_CONV_OK);
}

void tu_dealloc_exit(tr_tws* ws) {
    tc_scope fn(ws, "tu_dealloc_exit");
    // Only traced: the caller reports the conversation as failed anyway.
    auto trace = [&](const char* call, CM_INT32 rc) {
        tc_trace(ws, TC_TRC_STATE, fn, "%s rc = %ld, errno = %d", call, static_cast<long>(rc),
                 rc == CM_PRODUCT_SPECIFIC_ERROR ? errno : 0);
    };
    CM_INT32 rc = 0;
    cmsdt(ws->tr.conv_id, &CM_DEALLOCATE_ABEND, &rc);
    trace("CMSDT", rc);
    cmdeal(ws->tr.conv_id, &rc);
    trace("CMDEAL", rc);
    if (rc == CM_OK || rc == CM_PRODUCT_SPECIFIC_ERROR) ws->tc.conv_allocated = 0;
    if (!WinCPICCleanup())
        co_log2(ws, TU_CPIC_MSG_CALL_FAILED, 0, 0, nullptr, "%s|%s|%s", "WinCPICCleanup", "FALSE", "");
}

void tu_reject_conv(tr_tws* ws, uint16_t) {
    tc_scope fn(ws, "tu_reject_conv");
    tc_trace(ws, TC_TRC_FLOW, fn, "Specifying TP names...");
    unsigned char conv_id[CM_CONVERSATION_ID_SIZE] = {};
    if (accept_logged(ws, fn, conv_id)) (void)cpic_abend(ws, fn, conv_id, "");  // Failures are logged inside; the conversation ends either way
}

void tu_reject_conv_early() {
    specify_tp_names();
    unsigned char conv_id[CM_CONVERSATION_ID_SIZE] = {};
    if (accept_attached(conv_id) != CM_OK) return;
    CM_INT32 rc = 0;
    cmsdt(conv_id, &CM_DEALLOCATE_ABEND, &rc);
    cmdeal(conv_id, &rc);
}

uint16_t tu_get_cpic_info(tr_tws* ws, tc_lu62_block* block, const char* conn_name) {
    tc_scope fn(ws, "tu_get_cpic_info");
    unsigned char sym_dest[CM_SYM_DEST_NAME_SIZE];
    sym_dest_name(*block, sym_dest);
    unsigned char conv_id[CM_CONVERSATION_ID_SIZE] = {};
    unsigned char lu[kPartnerLuBuffer] = {};
    unsigned char mode[kModeBuffer] = {};
    CM_INT32 lu_length = 0, mode_length = 0, rc = 0;
    cminit(conv_id, sym_dest, &rc);
    if (rc == CM_OK) cmepln(conv_id, lu, &lu_length, &rc);
    if (rc == CM_OK) cmemn(conv_id, mode, &mode_length, &rc);
    if (rc != CM_OK || lu_length < 0 || lu_length > CM_PARTNER_LU_NAME_MAX || mode_length < 0 ||
        mode_length > CM_MODE_NAME_MAX) {
        co_log2(ws, TU_CPIC_MSG_SIDE_INFO, 0, 0, nullptr, "%s|%s", conn_name, block->symbolic_destination);
        fn.quit();
        return fn.ret<uint16_t>(1);
    }
    std::memset(block->partner_lu, 0, sizeof block->partner_lu);
    std::memcpy(block->partner_lu, lu, static_cast<size_t>(lu_length));
    std::memset(block->mode_name, 0, sizeof block->mode_name);
    std::memcpy(block->mode_name, mode, static_cast<size_t>(mode_length));
    return fn.ret<uint16_t>(0);
}

const char* tu_cpic_rc(tr_tws*, CM_INT32 rc) {
    struct rc_name {
        CM_INT32 rc;
        const char* name;
    };
    static constexpr rc_name kNames[] = {
        {CM_OK, "CM_OK"},
        {CM_ALLOCATE_FAILURE_NO_RETRY, "CM_ALLOCATE_FAILURE_NO_RETRY"},
        {CM_ALLOCATE_FAILURE_RETRY, "CM_ALLOCATE_FAILURE_RETRY"},
        {CM_CONVERSATION_TYPE_MISMATCH, "CM_CONVERSATION_TYPE_MISMATCH"},
        {CM_PIP_NOT_SPECIFIED_CORRECTLY, "CM_PIP_NOT_SPECIFIED_CORRECTLY"},
        {CM_SECURITY_NOT_VALID, "CM_SECURITY_NOT_VALID"},
        {CM_SYNC_LVL_NOT_SUPPORTED_LU, "CM_SYNC_LVL_NOT_SUPPORTED_LU"},
        {CM_SYNC_LVL_NOT_SUPPORTED_PGM, "CM_SYNC_LVL_NOT_SUPPORTED_PGM"},
        {CM_TPN_NOT_RECOGNIZED, "CM_TPN_NOT_RECOGNIZED"},
        {CM_TP_NOT_AVAILABLE_NO_RETRY, "CM_TP_NOT_AVAILABLE_NO_RETRY"},
        {CM_TP_NOT_AVAILABLE_RETRY, "CM_TP_NOT_AVAILABLE_RETRY"},
        {CM_DEALLOCATED_ABEND, "CM_DEALLOCATED_ABEND"},
        {CM_DEALLOCATED_NORMAL, "CM_DEALLOCATED_NORMAL"},
        {CM_PARAMETER_ERROR, "CM_PARAMETER_ERROR"},
        {CM_PRODUCT_SPECIFIC_ERROR, "CM_PRODUCT_SPECIFIC_ERROR"},
        {CM_PROGRAM_ERROR_NO_TRUNC, "CM_PROGRAM_ERROR_NO_TRUNC"},
        {CM_PROGRAM_ERROR_PURGING, "CM_PROGRAM_ERROR_PURGING"},
        {CM_PROGRAM_ERROR_TRUNC, "CM_PROGRAM_ERROR_TRUNC"},
        {CM_PROGRAM_PARAMETER_CHECK, "CM_PROGRAM_PARAMETER_CHECK"},
        {CM_PROGRAM_STATE_CHECK, "CM_PROGRAM_STATE_CHECK"},
        {CM_RESOURCE_FAILURE_NO_RETRY, "CM_RESOURCE_FAILURE_NO_RETRY"},
        {CM_RESOURCE_FAILURE_RETRY, "CM_RESOURCE_FAILURE_RETRY"},
        {CM_UNSUCCESSFUL, "CM_UNSUCCESSFUL"},
        {CM_DEALLOCATED_ABEND_SVC, "CM_DEALLOCATED_ABEND_SVC"},
        {CM_DEALLOCATED_ABEND_TIMER, "CM_DEALLOCATED_ABEND_TIMER"},
        {CM_SVC_ERROR_NO_TRUNC, "CM_SVC_ERROR_NO_TRUNC"},
        {CM_SVC_ERROR_PURGING, "CM_SVC_ERROR_PURGING"},
        {CM_SVC_ERROR_TRUNC, "CM_SVC_ERROR_TRUNC"},
        {CM_TAKE_BACKOUT, "CM_TAKE_BACKOUT"},
        {CM_DEALLOCATED_ABEND_BO, "CM_DEALLOCATED_ABEND_BO"},
        {CM_DEALLOCATED_ABEND_SVC_BO, "CM_DEALLOCATED_ABEND_SVC_BO"},
        {CM_DEALLOCATED_ABEND_TIMER_BO, "CM_DEALLOCATED_ABEND_TIMER_BO"},
        {CM_RESOURCE_FAIL_NO_RETRY_BO, "CM_RESOURCE_FAIL_NO_RETRY_BO"},
        {CM_RESOURCE_FAILURE_RETRY_BO, "CM_RESOURCE_FAILURE_RETRY_BO"},
        {WCPICALREADY, "WCPICALREADY"},
        {WCPICINVALID, "WCPICINVALID"},
        {WCPICCANCEL, "WCPICCANCEL"},
        {WCPICSYSNOTREADY, "WCPICSYSNOTREADY"},
        {WCPICVERNOTSUPPORTED, "WCPICVERNOTSUPPORTED"},
    };
    static_assert(sizeof kNames / sizeof kNames[0] == 39);
    for (const rc_name& n : kNames)
        if (n.rc == rc) return n.name;
    static char other[24];
    std::snprintf(other, sizeof other, "%ld", static_cast<long>(rc));
    return other;
}
