// Distribution disposal: the discard, retain and terminate machines and the
// two routines that end the task's use of its transmission entry.
//
// A change that spans the transmission list and the secure list is made in
// one hold of the send table semaphore, so that the node's check, which
// holds it for its whole run, sees either the distribution queued or gone,
// never an entry of the one without the other.
#include "tc/send/moxtsdsp.h"

#include <cstring>

#include "platform/zelco/faults.h"

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/common/unreported_ends.h"
#include "tc/formats/snads_ids.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/moxtuhld.h"
#include "tc/send/moxturpt.h"
#include "zel_cursor.h"
#include "zel_node.h"
#include "zelfs.h"

namespace {

constexpr char kModule[] = "moxtsdsp";
constexpr uint8_t kReportCodeLength = 6;   // the report-code subfield: L, T X'7D', 4 bytes
constexpr uint8_t kReportCodeType = 0x7D;

// Ends an open read of the distribution's server object: TC_OBJECT_OK, or
// TC_OBJECT_FAILED when the file server refused. The read is taken as ended
// either way.
TC_EVENT end_server_read(ts_tws* ws, const char* function) {
    tws* c = ts_common(ws);
    if (ws->ts.server_read_open == 0) return TC_OBJECT_OK;
    if (c->cur_sl_id == TC_NO_ELEMENT) tu_fatal(ws, function, kModule, __LINE__);
    tc_sl_load(c, c->cur_sl_id, function, kModule);
    if (fs_ufid_is_none(tc_sl_cb(c)->server_ufid)) return TC_OBJECT_OK;
    const int16_t rc = gs_term_read(ws, c->gs_handle);
    ws->ts.server_read_open = 0;
    tc_trace(ws, TC_TRC_STATE, function, "server object read ended : rc %hd", rc);
    return rc == 0 ? TC_OBJECT_OK : TC_OBJECT_FAILED;
}

// ts_dist_remove under the table semaphore that the caller holds. A
// discarded entry is marked on the secure list before its transmission
// entry goes: a task that dies at any step leaves it listed, or marked as
// being discarded, or gone, never an unmarked entry that nothing lists.
//
// When the MU_ID's record already says that its disposal was begun (the
// discard after a completion, or a termination), the mark and the deletion
// are left to the next sync: a power cut keeps a prefix of the commits, so
// one that takes them back brings the entry back, marked or not, beside a
// disposition that has it disposed of again, or takes back the disposition
// too, and the MU_ID is queried.
void remove_held(ts_tws* ws, uint16_t discard, const char* function) {
    tws* c = ts_common(ws);
    co_secq_sync sync = co_secq_sync::now;
    if (discard != 0) {
        if (c->cur_sl_id == TC_NO_ELEMENT) tu_fatal(ws, function, kModule, __LINE__);
        if (c->muid_index >= 0 && tc_muid_at(c, c->muid_index, function, kModule)->disposition !=
                                      static_cast<uint16_t>(MU_DISPOSITION::NONE))
            sync = co_secq_sync::lazy;
        tc_sl_load(c, c->cur_sl_id, function, kModule);
        tc_sl_cb(c)->discard_mark = 1;
        tu_sl_update(c, c->seq_queue, c->sl_entry_buf, c->sl_entry_len, c->cur_sl_id, sync);
    }
    tu_tx_remove(c, c->conn, c->table_sema, 1, c->tx_index);
    c->tx_index = TC_NO_ENTRY;
    if (discard != 0) {
        tc_sl_discard(c, c->cur_sl_id, 0, sync);
        c->cur_sl_id = TC_NO_ELEMENT;
    }
}

// ---------------------------------------------------------------- DS_SEND_DISCARD_DIST

constexpr char kDiscardName[] = "DS_SEND_DISCARD_DIST";

void discard_end_read(ts_tws* ws, fsm_step& step) { step.next_input = end_server_read(ws, "ts_discard_dist"); }
void discard_go_on(ts_tws*, fsm_step& step) { step.next_input = TC_OBJECT_OK; }
void discard_remove(ts_tws* ws, fsm_step& step) { step.next_input = ts_dist_remove(ws, 1); }
void discard_done(ts_tws*, fsm_step& step) { *step.result = TC_DISCARDED; }
void discard_read_failed(ts_tws* ws, fsm_step& step) {
    ts_log_machine_error(ws, kDiscardName, step);
    *step.result = TC_DISCARD_READ_FAILED;
}

constexpr fsm_row kDiscardRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_OBJECT_OK, 3, 2},
    {2, TC_OBJECT_FAILED, 5, 2},
    {3, TC_OBJECT_OK, 4, 3},
    {4, TC_STEP_DONE, 1, 4},
    {5, TC_OBJECT_OK, 6, 3},
    {6, TC_STEP_DONE, 1, 6},
};
void (*const kDiscardActions[])(ts_tws*, fsm_step&) = {discard_end_read, discard_go_on,  discard_remove,
                                                        discard_done,     nullptr,        discard_read_failed};
const fsm_def<ts_tws> kDiscard{"ts_discard_dist", 6, kDiscardRows, kDiscardActions};

// ---------------------------------------------------------------- DS_SEND_RETAIN_DIST

constexpr char kRetainName[] = "DS_SEND_RETAIN_DIST";

void retain_hold(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    tu_hold_tx(c, c->conn, static_cast<uint16_t>(TC_HOLD_TYPE::PROTOCOL_TROUBLE));
    step.next_input = TC_STEP_DONE;
}
void retain_end_read(ts_tws* ws, fsm_step& step) { step.next_input = end_server_read(ws, "ts_retain_dist"); }
void retain_release(ts_tws* ws, fsm_step& step) { step.next_input = ts_dist_release(ws); }
void retain_done(ts_tws*, fsm_step& step) { *step.result = TC_RETAINED; }
void retain_read_failed(ts_tws* ws, fsm_step& step) {
    ts_log_machine_error(ws, kRetainName, step);
    *step.result = TC_RETAIN_READ_FAILED;
}

constexpr fsm_row kRetainRows[] = {
    {1, TC_RETAIN_HOLD, 2, 1},
    {1, TC_RETAIN, 3, 2},
    {2, TC_STEP_DONE, 3, 2},
    {3, TC_OBJECT_OK, 4, 3},
    {3, TC_OBJECT_FAILED, 5, 3},
    {4, TC_STEP_DONE, 1, 4},
    {5, TC_STEP_DONE, 1, 6},
};
void (*const kRetainActions[])(ts_tws*, fsm_step&) = {retain_hold, retain_end_read, retain_release,
                                                       retain_done, nullptr,         retain_read_failed};
const fsm_def<ts_tws> kRetain{"ts_retain_dist", 5, kRetainRows, kRetainActions};

// ---------------------------------------------------------------- DS_SEND_TERMINATE_DIST

constexpr char kTermFunction[] = "ts_term_dist";

// The distribution ends on the partner's error report, which carries the
// partner's condition report.
bool partner_refused(const ts_tws* ws) { return ws->ts.cmu_kind == TC_GOT_REMU && ws->ts.remu_snacr_length != 0; }

// Action 13: load the entry, log the termination with its correlation, and
// decide between a report and a plain discard.
void term_decide(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    if (c->cur_sl_id == TC_NO_ELEMENT) tu_fatal(ws, kTermFunction, kModule, __LINE__);
    if (c->sl_entry_len == 0) tc_sl_load(c, c->cur_sl_id, kTermFunction, kModule);
    ts_log_correlated(ws, TS_MSG_TERMINATED);
    const ds_control_block* cb = tc_sl_cb(c);
    const bool report = cb->entry_type == static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION) &&
                        (cb->dist_flags[0] & DS_REPORT_ON_TERMINATION) != 0;
    step.next_input = report ? TC_TERM_REPORT : TC_TERM_DISCARD;
}

// Action 2: the distribution becomes a report. The report is made before the
// transmission entry goes, both in one hold of the table semaphore: a
// secure list that cannot take the report ends the task with the
// distribution still queued, not listed nowhere.
void term_report(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    tc_muid_set_disposition(ts_common(ws), MU_DISPOSITION::REPORTED);
    tc_sema_take(c, c->table_sema, kTermFunction, kModule);
    if (partner_refused(ws)) {
        // The partner's condition report as received, and the partner as the
        // node that reported the error.
        const tc_connection_entry& entry = tc_conn_entry(c, c->conn, kTermFunction, kModule);
        ds_node_names receivers;
        std::memcpy(receivers.rgn, entry.partner_rgn, sizeof receivers.rgn);
        std::memcpy(receivers.ren, entry.partner_ren, sizeof receivers.ren);
        tu_gen_report(c, c->cur_sl_id, c->sense_code, ws->ts.remu_snacr_length, ws->ts.remu_snacr, &receivers);
    } else {
        zel::byte_writer out(c->snacr_buf, TC_SNACR_BUFFER_SIZE);
        out.put_u16(TS_SNACR_CODE_ONLY_LENGTH);
        out.put_u16(GDS_SNACR);
        out.put_u8(kReportCodeLength);
        out.put_u8(kReportCodeType);
        out.put_u32(c->sense_code);
        if (!out.ok()) tu_fatal(ws, kTermFunction, kModule, __LINE__);
        c->snacr_len = TS_SNACR_CODE_ONLY_LENGTH;
        tu_gen_report(c, c->cur_sl_id, c->sense_code, c->snacr_len, c->snacr_buf, nullptr);
    }
    remove_held(ws, 0, kTermFunction);
    tc_sema_give(c, c->table_sema, kTermFunction, kModule);
    step.next_input = TC_STEP_DONE;
}

void term_purge(ts_tws* ws, fsm_step& step) { step.next_input = ts_purge_mu_id(ws); }
// Action 4: the distribution goes without a report. It leaves the list as a
// delivered one does, so it is counted first, for whoever watches the run:
// counted and then killed before the discard, it is still listed, which a
// watcher reads as not delivered all the same.
void term_discard(ts_tws* ws, fsm_step& step) {
    tws* c = ts_common(ws);
    tc_muid_set_disposition(c, MU_DISPOSITION::PURGED);
    if (const int rc = tc_count_unreported_end(zelco::node_dir(), c->conn, partner_refused(ws)); rc != 0)
        tc_trace(ws, TC_TRC_STATE, kTermFunction, "termination not counted : errno %d", rc);
    step.next_input = ts_discard_dist(ws, TC_START);
}
void term_failed(ts_tws*, fsm_step& step) { *step.result = TC_SUB_FAILED; }
void term_tell_partner(ts_tws* ws, fsm_step& step) { step.next_input = ts_queue_prmu(ws); }
void term_done(ts_tws*, fsm_step& step) { *step.result = TC_SUB_DONE; }

constexpr fsm_row kTermRows[] = {
    {1, TC_TERMINATE, 7, 13},
    {7, TC_TERM_REPORT, 3, 2},
    {7, TC_TERM_DISCARD, 5, 4},
    {3, TC_STEP_DONE, 4, 3},
    {5, TC_DISCARDED, 4, 3},
    {5, TC_DISCARD_READ_FAILED, 4, 3},
    {4, TC_REGISTRY_DONE, 6, 6},
    {6, TC_STEP_DONE, 1, 7},
    {6, TC_STEP_FAILED, 1, 5},
};
void (*const kTermActions[])(ts_tws*, fsm_step&) = {
    nullptr,      term_report,       term_purge, term_discard, term_failed, term_tell_partner, term_done,
    nullptr,      nullptr,           nullptr,    nullptr,      nullptr,     term_decide,
};
// There is no state 2.
const fsm_def<ts_tws> kTerm{kTermFunction, 7, kTermRows, kTermActions};

}  // namespace

TC_EVENT ts_discard_dist(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kDiscard, input); }
TC_EVENT ts_retain_dist(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kRetain, input); }
TC_EVENT ts_term_dist(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kTerm, input); }

TC_EVENT ts_dist_release(ts_tws* ws) {
    tc_scope fn(ws, "ts_dist_release");
    tws* c = ts_common(ws);
    tu_tx_release(c, c->conn, c->table_sema, c->tx_index);
    c->tx_index = TC_NO_ENTRY;
    c->cur_sl_id = TC_NO_ELEMENT;
    return fn.ret(TC_STEP_DONE);
}

TC_EVENT ts_dist_remove(ts_tws* ws, uint16_t discard) {
    tc_scope fn(ws, "ts_dist_remove");
    tws* c = ts_common(ws);
    tc_sema_take(c, c->table_sema, fn, kModule);
    remove_held(ws, discard, fn);
    tc_sema_give(c, c->table_sema, fn, kModule);
    return fn.ret(TC_STEP_DONE);
}

void ts_log_machine_error(ts_tws* ws, const char* machine, const fsm_step& step) {
    fsm_step named = step;
    named.machine = machine;
    fsm_log_action_error(ws, named);
}

void ts_log_correlated(ts_tws* ws, uint32_t msg) {
    const ds_control_block* cb = tc_sl_cb(ts_common(ws));
    // Fails only without a workspace.
    (void)co_reg_correl(ws, cb->correlator, cb->correlator_extension, cb->correlation_data, cb->correlation_data_length, 0);
    co_log2(ws, msg, 0, CO_LOG_CORREL, &co_header(ws)->correl, "");
}

TC_EVENT ts_purge_mu_id(ts_tws* ws) {
    tc_scope fn(ws, "ts_purge_mu_id");
    tws* c = ts_common(ws);
    const TC_EVENT rc = ts_mu_id_reg(c, TC_REG_PURGED);
    // An index kept past the purge would name a free or reused pool entry.
    int32_t index = TC_NO_ENTRY;
    tu_muid_find(c, c->conn, c->dir, c->table_sema, c->mu_id, &index);
    c->muid_index = index;
    return fn.ret(rc);
}

TC_EVENT ts_purge_for_resend(ts_tws* ws) {
    tc_scope fn(ws, "ts_purge_for_resend");
    tws* c = ts_common(ws);
    const TC_EVENT rc = ts_purge_mu_id(ws);
    // A task that dies here leaves the block naming the purged MU_ID; the
    // work selection takes it as new all the same.
    zelco::die_after("ts_purge_for_resend.purged");
    ds_control_block* cb = tc_sl_cb(c);
    cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::FREE);
    cb->entry_mu_id = 0;
    cb->muid_record_id = TC_NO_ELEMENT;
    tu_sl_update(c, c->seq_queue, c->sl_entry_buf, c->sl_entry_len, c->cur_sl_id);
    return fn.ret(rc);
}

TC_EVENT ts_queue_cqmu(ts_tws* ws) {
    tc_scope fn(ws, "ts_queue_cqmu");
    tws* c = ts_common(ws);
    tc_muid_entry copy;
    tu_muid_inspect(c, c->conn, c->dir, c->table_sema, c->mu_id, c->muid_index, &copy);
    ts_build_cqmu(ws, c->mu_id, copy.instance);
    return fn.ret(tu_cmuq_write(c, c->conn, c->dir, c->table_sema, 0, c->cmu_length, c->cmu_buffer, c->muid_index));
}

TC_EVENT ts_queue_prmu(ts_tws* ws) {
    tc_scope fn(ws, "ts_queue_prmu");
    tws* c = ts_common(ws);
    ts_build_prmu(ws, c->mu_id);
    // Linked to no MU_ID entry: the purge has deleted it.
    return fn.ret(tu_cmuq_write(c, c->conn, c->dir, c->table_sema, 0, c->cmu_length, c->cmu_buffer, TC_NO_ENTRY));
}
