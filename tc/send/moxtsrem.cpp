// REMU handling: the handler's registry check and selection table, the
// conversation-failure check and the query and retry machines.
#include "tc/send/moxtsrem.h"

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtuerr.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtscrm.h"
#include "tc/send/moxtsdsp.h"
#include "tc/send/moxtsprs.h"
#include "tc/send/moxtuhld.h"
#include "zel_cursor.h"

namespace {

constexpr char kModule[] = "moxtsrem";
constexpr char kHandler[] = "ts_remu_handler";
constexpr char kHandlerName[] = "DS_SEND_REMU_HANDLER";
// The registry time the partner sends with a window report is its third
// supplemental report.
constexpr uint16_t kTimeReport = 2;

const char* conn_name(ts_tws* ws) { return tc_conn_name(ts_common(ws), ts_common(ws)->conn); }
uint16_t high_half(uint32_t code) { return static_cast<uint16_t>(code >> 16); }
uint16_t low_half(uint32_t code) { return static_cast<uint16_t>(code & 0xFFFF); }

tc_muid_entry muid_copy(ts_tws* ws) {
    tws* c = ts_common(ws);
    tc_muid_entry copy;
    tu_muid_inspect(c, c->conn, c->dir, c->table_sema, c->mu_id, c->muid_index, &copy);
    return copy;
}

// The distribution of the current MU_ID loaded afresh, then the error
// action for a received REMU.
TC_EVENT load_and_decide(ts_tws* ws, const char* function) {
    tws* c = ts_common(ws);
    const tc_muid_entry copy = muid_copy(ws);
    if (copy.sl_entry_id == TC_NO_ELEMENT) tu_fatal(ws, function, kModule, __LINE__);
    if (c->cur_sl_id != TC_NO_ELEMENT && c->cur_sl_id != copy.sl_entry_id) tu_fatal(ws, function, kModule, __LINE__);
    c->sl_entry_len = 0;
    tc_sl_load(c, copy.sl_entry_id, function, kModule);
    const tu_partner_report report = ts_partner_report(ws);
    return tu_error_action(c, TU_REMU_RECEIVED, &report);
}

// The registry's reset stamp, stored as nine little-endian 16-bit fields.
tc_date_time stamp_of(const tc_muid_registry& reg) {
    zel::byte_reader in(reg.resynch_stamp, sizeof reg.resynch_stamp);
    uint16_t f[9] = {};
    for (uint16_t& v : f) (void)in.get_u16_le(v);  // nine u16s over a stamp of nine u16s
    return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], static_cast<int16_t>(f[7]), static_cast<int16_t>(f[8])};
}

// A window report (below or above the partner's window) asks for a reset
// when the partner's registry was reset at another time than this one's.
bool window_needs_reset(ts_tws* ws) {
    tws* c = ts_common(ws);
    const ts_engine_fields& t = ws->ts;
    tc_muid_registry reg;
    tu_muid_reg_insp(c, c->conn, c->dir, c->table_sema, &reg);
    int16_t decoded[9] = {};
    if (t.remu_suppl_count <= kTimeReport ||
        ts_get_datetime(ws, t.remu_suppl_report[kTimeReport], t.remu_suppl_length[kTimeReport], decoded) != 0) {
        co_log2(ws, TS_MSG_REMU_NO_TIME, 0, 0, nullptr, "%s|%04.4hx|%04.4hx", conn_name(ws), high_half(c->sense_code),
                low_half(c->sense_code));
        return false;
    }
    const auto u = [&](int i) { return static_cast<uint16_t>(decoded[i]); };
    const tc_date_time partner{u(0), u(1), u(2), u(3), u(4), u(5), u(6), decoded[7], decoded[8]};
    const tc_date_time own = stamp_of(reg);
    return tu_comp_time(c, &partner, &own) != 0;
}

// The registry flagged for a reset: the next send turn resynchronises.
void flag_for_reset(ts_tws* ws) {
    tws* c = ts_common(ws);
    co_log2(ws, TS_MSG_REGISTRY_RESET, 0, 0, nullptr, "%s", conn_name(ws));
    uint16_t old = 0;
    tu_muid_reg_flag(c, c->conn, c->dir, c->table_sema, REG_RESYNCH_NEEDED, 0, &old);
}

// ---------------------------------------------------------------- DS_SEND_CHECK_CONV_FAIL

constexpr char kCheck[] = "ts_chk_conv_fail";

void check_duplicate(ts_tws* ws, fsm_step& step) { step.next_input = ts_dup_conv_rpt(ws); }
void check_known(ts_tws*, fsm_step& step) { step.next_input = TC_STEP_DONE; }
void check_decide(ts_tws* ws, fsm_step& step) { step.next_input = load_and_decide(ws, kCheck); }
void check_result_input(ts_tws*, fsm_step& step) { *step.result = step.input; }

constexpr fsm_row kCheckRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_CONV_FAIL_KNOWN, 3, 2},
    {2, TC_CONV_FAIL_NEW, 4, 3},
    {3, TC_STEP_DONE, 1, 4},
    {4, TC_NOT_RETRIABLE, 1, 5},
    {4, TC_RETRY_NO_RESTART, 1, 7},
    {4, TC_RETRY_RESTART, 1, 6},
    {4, TC_RETRY_EXHAUSTED, 1, 8},
};
void (*const kCheckActions[])(ts_tws*, fsm_step&) = {
    check_duplicate,    check_known,        check_decide,       fsm_act_result<ts_tws, TC_CONV_FAIL_KNOWN>,
    check_result_input, check_result_input, check_result_input, check_result_input,
};
const fsm_def<ts_tws> kCheckMachine{kCheck, 4, kCheckRows, kCheckActions};

// ---------------------------------------------------------------- DS_SEND_QUERY_ON_REMU

constexpr char kQueryName[] = "DS_SEND_QUERY_ON_REMU";

void query_mark(ts_tws* ws, fsm_step& step) { step.next_input = ts_mu_id_reg(ts_common(ws), TC_REG_CQMU_PENDING); }
void query_queue(ts_tws* ws, fsm_step& step) { step.next_input = ts_queue_cqmu(ws); }

// There is no state 2.
constexpr fsm_row kQueryRows[] = {
    {1, TC_START, 3, 2},
    {3, TC_REGISTRY_DONE, 4, 3},
    {4, TC_STEP_DONE, 1, 4},
    {4, TC_STEP_FAILED, 1, 5},
};
void (*const kQueryActions[])(ts_tws*, fsm_step&) = {
    nullptr, query_mark, query_queue, ts_act_log_result<kQueryName, TC_SUB_DONE>,
    ts_act_log_result<kQueryName, TC_SUB_FAILED>,
};
const fsm_def<ts_tws> kQueryMachine{"ts_query_on_remu", 4, kQueryRows, kQueryActions};

// ---------------------------------------------------------------- DS_SEND_RETRY_ON_REMU

constexpr char kRetryName[] = "DS_SEND_RETRY_ON_REMU";

void retry_purge(ts_tws* ws, fsm_step& step) { step.next_input = ts_purge_for_resend(ws); }
void retry_go_on(ts_tws*, fsm_step& step) { step.next_input = TC_OBJECT_OK; }
void retry_tell_partner(ts_tws* ws, fsm_step& step) { step.next_input = ts_queue_prmu(ws); }

// There is no state 4.
constexpr fsm_row kRetryRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_REGISTRY_DONE, 3, 2},
    {3, TC_OBJECT_OK, 5, 5},
    {5, TC_STEP_DONE, 1, 6},
    {5, TC_STEP_FAILED, 1, 3},
};
void (*const kRetryActions[])(ts_tws*, fsm_step&) = {
    retry_purge, retry_go_on, ts_act_log_result<kRetryName, TC_SUB_FAILED>,
    nullptr,     retry_tell_partner, ts_act_log_result<kRetryName, TC_SUB_DONE>,
};
const fsm_def<ts_tws> kRetryMachine{"ts_retry_on_remu", 5, kRetryRows, kRetryActions};

// ---------------------------------------------------------------- DS_SEND_REMU_HANDLER

// Action 17: is the registry in step with the partner's? The parser found
// the MU_ID's entry before the MU_ID was locked; it is looked up again
// under the lock, so that an entry another task purged meanwhile (and the
// pool gave to another MU_ID) is never used.
void remu_registry(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    c->muid_index = TC_NO_ENTRY;
    if (c->mu_id != 0) tu_muid_find(c, c->conn, c->dir, c->table_sema, c->mu_id, &c->muid_index);
    if (c->muid_index >= 0) {
        const tc_muid_entry* entry = tc_muid_at(c, c->muid_index, kHandler, kModule);
        c->tx_index = entry->tx_index;
        c->cur_sl_id = entry->sl_entry_id;
        c->sl_entry_len = 0;   // read again before use
    } else {
        c->tx_index = TC_NO_ENTRY;
        c->cur_sl_id = TC_NO_ELEMENT;
    }

    uint16_t flags = 0;
    tu_muid_reg_flag(c, c->conn, c->dir, c->table_sema, 0, 0, &flags);
    if ((flags & (REG_NOT_INITIALISED | REG_RESYNCH_NEEDED)) != 0) {
        co_log2(ws, TS_MSG_REMU_REGISTRY_BUSY, 0, 0, nullptr, "%s|%ld|%04.4x|%04.4x", conn_name(ws), c->mu_id,
                high_half(c->sense_code), low_half(c->sense_code));
        step.next_input = TC_REGISTRY_BUSY;
        return;
    }
    bool reset = false;
    if (c->sense_code == TS_SENSE_RESET_ASKED)
        reset = true;
    else if (c->sense_code == TS_SENSE_BELOW_WINDOW || c->sense_code == TS_SENSE_ABOVE_WINDOW)
        reset = window_needs_reset(ws);
    // Above the window this side has sent MU_IDs the partner never expected:
    // no new work until the registries are in step again.
    if (c->sense_code == TS_SENSE_ABOVE_WINDOW) {
        flag_for_reset(ws);
        tu_hold_tx(c, c->conn, static_cast<uint16_t>(TC_HOLD_TYPE::NO_NEW_WORK));
    }
    if (reset) flag_for_reset(ws);
    step.next_input = reset ? TC_REGISTRY_BUSY : TC_REGISTRY_FREE;
}

// Action 1: the report logged; has its MU_ID a transmission entry?
void remu_mu_id(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    tc_trace(ws, TC_TRC_LIMIT, kHandler, "REMU received : conn %hu MU_ID %ld : Sense code %lx", c->conn, c->mu_id,
             c->sense_code);
    if (c->mu_id == 0)
        co_log2(ws, TS_MSG_REMU_NO_MU_ID, 0, 0, nullptr, "%04.4hx|%04.4hx|%s", high_half(c->sense_code),
                low_half(c->sense_code), conn_name(ws));
    else
        co_log2(ws, TS_MSG_REMU_RECEIVED, 0, 0, nullptr, "%04.4hx|%04.4hx|%s|%ld|%hd", high_half(c->sense_code),
                low_half(c->sense_code), conn_name(ws), c->mu_id, c->mu_instance);
    step.next_input = c->mu_id == 0 || c->muid_index < 0 || c->tx_index < 0 ? TC_NOTHING : TC_STEP_DONE;
}
void remu_instance(ts_tws* ws, fsm_step& step) { step.next_input = ts_mu_id_reg(ts_common(ws), TC_REG_INSTANCE); }
// Action 5: the send side's state of the MU_ID (a REMU without one counts
// as purged: there is nothing to act on).
void remu_send_state(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    step.next_input = c->mu_id == 0 ? TC_REG_PURGED : ts_mu_id_reg(c, TC_REG_INSPECT);
}
void remu_decide(ts_tws* ws, fsm_step& step) { step.next_input = load_and_decide(ws, kHandler); }
void remu_check_conv_fail(ts_tws* ws, fsm_step& step) { step.next_input = ts_chk_conv_fail(ws, TC_START); }
void remu_terminate(ts_tws* ws, fsm_step& step) { step.next_input = ts_term_dist(ws, TC_TERMINATE); }
void remu_query(ts_tws* ws, fsm_step& step) { step.next_input = ts_query_on_remu(ws, TC_START); }
void remu_retry(ts_tws* ws, fsm_step& step) { step.next_input = ts_retry_on_remu(ws, TC_START); }
// Action 15: a report about a MU_ID this side never assigned.
void remu_unassigned(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    c->sense_code = TS_SENSE_MU_ID_UNASSIGNED;
    c->snacr_len = 0;
    co_log2(ws, TS_MSG_REMU_UNASSIGNED, 0, 0, nullptr, "%s|%ld", conn_name(ws), c->mu_id);
    tu_hold_tx(c, c->conn, static_cast<uint16_t>(TC_HOLD_TYPE::PROTOCOL_TROUBLE));
    step.next_input = TC_STEP_DONE;
}

// States: 1 start; 14 registry checked; 2 MU_ID tested; 3 instance
// compared; 4 asked for the send side's state; 5 to 8 that state, TRANSFER
// PENDING, CQMU PENDING, TERMINATION PENDING, RETRY PENDING, each waiting
// for its error action; 9 waiting for a sub-machine; 12 no transmission
// entry; 13 waiting for the hold. There are no states 10 and 11.
constexpr fsm_row kHandlerRows[] = {
    {1, TC_START, 14, 17},
    {14, TC_REGISTRY_FREE, 2, 1},
    {14, TC_REGISTRY_BUSY, 1, 3},
    {2, TC_STEP_DONE, 3, 2},
    {2, TC_NOTHING, 12, 5},
    {3, TC_REG_INSTANCE_CURRENT, 4, 5},
    {3, TC_REG_INSTANCE_OLD, 1, 3},
    {4, TC_REG_TRANSFER_PENDING, 5, 7},
    {4, TC_REG_CQMU_PENDING, 6, 7},
    {4, TC_REG_TERMINATION_PENDING, 7, 8},
    {4, TC_REG_RETRY_PENDING, 8, 8},
    {4, TC_REG_SUSPENDED, 1, 3},
    // TRANSFER PENDING
    {5, TC_NOT_RETRIABLE, 9, 9},
    {5, TC_RETRY_NO_RESTART, 9, 11},
    {5, TC_RETRY_RESTART, 9, 10},
    {5, TC_RETRY_EXHAUSTED, 9, 13},
    // CQMU PENDING: the query is out already
    {6, TC_NOT_RETRIABLE, 9, 9},
    {6, TC_RETRY_NO_RESTART, 9, 11},
    {6, TC_RETRY_RESTART, 1, 3},
    {6, TC_RETRY_EXHAUSTED, 9, 13},
    // TERMINATION PENDING
    {7, TC_NOT_RETRIABLE, 9, 9},
    {7, TC_RETRY_NO_RESTART, 9, 13},
    {7, TC_RETRY_RESTART, 9, 13},
    {7, TC_RETRY_EXHAUSTED, 9, 13},
    {7, TC_CONV_FAIL_KNOWN, 1, 3},
    // RETRY PENDING
    {8, TC_NOT_RETRIABLE, 9, 9},
    {8, TC_RETRY_NO_RESTART, 9, 11},
    {8, TC_RETRY_RESTART, 9, 10},
    {8, TC_RETRY_EXHAUSTED, 9, 13},
    {8, TC_CONV_FAIL_KNOWN, 1, 3},
    // sub-machines
    {9, TC_SUB_FAILED, 1, 14},
    {9, TC_SUB_DONE, 1, 3},
    // no transmission entry
    {12, TC_REG_NOT_ASSIGNED, 13, 15},
    {12, TC_REG_PURGED, 1, 3},
    {13, TC_STEP_DONE, 1, 16},
};
constexpr auto remu_done = fsm_act_result<ts_tws, TC_REMU_DONE>;
constexpr auto remu_failed = fsm_act_result<ts_tws, TC_SUB_FAILED>;
constexpr auto remu_unassigned_done = ts_act_log_result<kHandlerName, TC_REMU_DONE>;
void (*const kHandlerActions[])(ts_tws*, fsm_step&) = {
    remu_mu_id,     remu_instance,        remu_done,      nullptr,     remu_send_state,
    nullptr,        remu_decide,          remu_check_conv_fail, remu_terminate, remu_query,
    remu_retry,     nullptr,              remu_terminate, remu_failed, remu_unassigned,
    remu_unassigned_done, remu_registry,
};
const fsm_def<ts_tws> kHandlerMachine{kHandler, 14, kHandlerRows, kHandlerActions, nullptr, kHandlerName};

}  // namespace

TC_EVENT ts_remu_handler(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kHandlerMachine, input); }
TC_EVENT ts_chk_conv_fail(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kCheckMachine, input); }
TC_EVENT ts_query_on_remu(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kQueryMachine, input); }
TC_EVENT ts_retry_on_remu(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kRetryMachine, input); }

TC_EVENT ts_dup_conv_rpt(ts_tws* ws) {
    tc_scope fn(ws, "ts_dup_conv_rpt");
    tws* c = ts_common(ws);
    if (c->sense_code != TU_SENSE_CONV_FAILED) {
        tc_trace(ws, TC_TRC_STATE, fn, "REMU does not report conversation failure : %lx", c->sense_code);
        return fn.ret(TC_CONV_FAIL_NEW);
    }
    tc_trace(ws, TC_TRC_STATE, fn, "REMU reports conversation failure : %lx", c->sense_code);
    const tc_muid_entry copy = muid_copy(ws);
    const auto state = static_cast<MUID_STATE>(copy.state);
    if (state != MUID_STATE::TERMINATION_PENDING && state != MUID_STATE::RETRY_PENDING) TU_FATAL(ws, fn, kModule);
    return fn.ret(copy.conv_failed != 0 ? TC_CONV_FAIL_KNOWN : TC_CONV_FAIL_NEW);
}
