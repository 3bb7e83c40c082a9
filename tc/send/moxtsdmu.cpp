// Distribution sending and work selection: the work selection, and the
// machines DS_SEND_SEND_DIST, DS_SEND_BUILD_SEND_DMU and DS_SEND_CLEANUP_DMU
// as tables in the common machine frame.
#include "tc/send/moxtsdmu.h"

#include <cstring>

#include "platform/zelco/faults.h"

#include "tc/common/idle_detector.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/moxtsdsp.h"
#include "tc/send/moxtsexc.h"
#include "tc/send/moxtstop_cc.h"
#include "tc/send/moxtuhld.h"
#include "zelfs.h"

namespace {

constexpr char kModule[] = "moxtsdmu";

using action_fn = void (*const)(ts_tws*, fsm_step&);

template <TC_EVENT R>
constexpr auto act_result = fsm_act_result<ts_tws, R>;

// ---------------------------------------------------------------- work selection

bool is_state(const tc_muid_entry& e, MUID_STATE s) { return e.state == static_cast<uint16_t>(s); }
bool is_ready(const tc_tx_entry* tx, TX_READY_STATE s) { return tx->ready_state == static_cast<uint16_t>(s); }

// Whether the entry may be taken now; a resume or resend is taken only with
// its MU_ID's lock, which it then keeps.
bool may_take(tws* t, const tc_tx_entry* tx, bool new_work_allowed, const char* fn) {
    if (is_ready(tx, TX_READY_STATE::RESUME) || is_ready(tx, TX_READY_STATE::RESEND)) {
        if (tx->muid_index < 0) TU_FATAL(t, fn, kModule);
        const tc_muid_entry* m = tc_muid_at(t, tx->muid_index, fn, kModule);
        if (m->in_use != 1 || m->mu_id < 1) TU_FATAL(t, fn, kModule);
        return tu_muid_try_lock(t, t->conn, t->dir, m->mu_id) == 0;
    }
    return is_ready(tx, TX_READY_STATE::NEW) && new_work_allowed;
}

TC_EVENT work_event(const tc_tx_entry* tx) {
    if (is_ready(tx, TX_READY_STATE::RESUME)) return TC_WORK_RESTART;
    if (is_ready(tx, TX_READY_STATE::RESEND)) return TC_WORK_RESEND;
    return TC_WORK_NEW;
}

// ---------------------------------------------------------------- DS_SEND_SEND_DIST

const ds_control_block* loaded_cb(tws* t) { return tc_sl_cb(t); }

// Loads the control block of the selected entry and checks that it agrees
// with the work found and with the MU_ID the selection locked.
void act_select(ts_tws* ws, fsm_step& step) {
    static const char fn[] = "ts_send_dist";
    tws* t = ts_common(ws);
    step.next_input = ts_get_work_dist(ws);
    if (step.next_input == TC_NOTHING) return;
    t->sl_entry_len = static_cast<uint16_t>(TC_SL_ENTRY_BUFFER_SIZE);
    tu_sl_getelt(t, t->seq_queue, t->sl_entry_buf, &t->sl_entry_len, t->cur_sl_id, t->cur_sl_key);
    if (t->sl_entry_len < sizeof(ds_control_block)) TU_FATAL(t, fn, kModule);
    const ds_control_block* cb = loaded_cb(t);
    t->mu_id = cb->entry_mu_id;
    t->muid_index = TC_NO_ENTRY;
    if (t->mu_id > 0) tu_muid_find(t, t->conn, t->dir, t->table_sema, t->mu_id, &t->muid_index);

    if (step.next_input == TC_WORK_NEW) {
        // A block may still name the MU_ID that a purge for a resend removed
        // when its task died before it rewrote the block; any other is damage.
        if (t->mu_id > 0 && t->muid_index >= 0) TU_FATAL(t, fn, kModule);
        t->mu_id = 0;
        t->muid_index = TC_NO_ENTRY;
        return;
    }
    // A resume or resend: the block's MU_ID must be the one the selection
    // locked through the transmission entry, in the state the work needs.
    if (t->mu_id <= 0 || t->muid_index < 0) TU_FATAL(t, fn, kModule);
    if (tc_tx_at(t, t->tx_index, fn, kModule)->muid_index != t->muid_index) TU_FATAL(t, fn, kModule);
    tc_muid_entry e;
    tu_muid_inspect(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, &e);
    const bool agrees = step.next_input == TC_WORK_RESTART
                            ? is_state(e, MUID_STATE::SUSPENDED)
                            : is_state(e, MUID_STATE::TRANSFER_PENDING) && e.instance == 1;
    if (!agrees) TU_FATAL(t, fn, kModule);
}

// A new distribution: its MU_ID is assigned and locked, and its control
// block says that it is being sent under it, from the start.
void act_new(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    step.next_input = ts_mu_id_reg(t, TC_REG_ASSIGN);
    tc_muid_entry e;
    tu_muid_inspect(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, &e);
    ds_control_block* cb = tc_sl_cb(t);
    cb->entry_mu_id = t->mu_id;
    cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::SENDING);
    cb->restart_bytes = 0;
    cb->restart_structure = DS_RESTART_NONE;
    cb->muid_record_id = e.record_id;
    zelco::die_after("ts_send_dist.assigned");
    // Durable with the MU_ID's records at the sync before the first send.
    tu_sl_update(t, t->seq_queue, t->sl_entry_buf, t->sl_entry_len, t->cur_sl_id, co_secq_sync::later);
}

// A suspended MU_ID goes on with its next instance; the block keeps its
// restart point, so a DCMU is built.
void act_restart(ts_tws* ws, fsm_step& step) { step.next_input = ts_mu_id_reg(ts_common(ws), TC_REG_IN_TRANSIT); }

// A MU_ID in TRANSFER PENDING whose DTMU is sent again from the start.
void act_resend(ts_tws* ws, fsm_step& step) {
    static const char fn[] = "ts_send_dist";
    tws* t = ts_common(ws);
    co_log2(ws, TS_MSG_RESEND, 0, 0, nullptr, "%s|%ld", tc_conn_name(t, t->conn), t->mu_id);
    ds_control_block* cb = tc_sl_cb(t);
    if (cb->entry_mu_id != t->mu_id || cb->tc_hold != static_cast<uint16_t>(DS_TC_HOLD::SENDING))
        TU_FATAL(t, fn, kModule);
    // The partner holds nothing of it: a restart point that an earlier
    // answer left (its task died before the MU_ID said SUSPENDED) is void.
    if (cb->restart_structure != DS_RESTART_NONE || cb->restart_bytes != 0) {
        cb->restart_structure = DS_RESTART_NONE;
        cb->restart_bytes = 0;
        tu_sl_update(t, t->seq_queue, t->sl_entry_buf, t->sl_entry_len, t->cur_sl_id);
    }
    step.next_input = TC_REGISTRY_DONE;
}

void act_build_send(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    step.next_input = ts_build_snd_dmu(ws, TC_START);
    tu_muid_unlock(t, t->conn, t->dir, t->table_sema, t->mu_id);
}

constexpr fsm_row kSendDistRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_NOTHING, 1, 3},
    {2, TC_WORK_NEW, 4, 5},
    {2, TC_WORK_RESTART, 4, 6},
    {2, TC_WORK_RESEND, 4, 17},
    {4, TC_REGISTRY_DONE, 5, 9},
    {5, TC_CONV_FAILED, 1, 11},
    {5, TC_PARTNER_ERROR, 1, 10},
    {5, TC_PROTOCOL_ERROR, 1, 13},
    {5, TC_SUB_FAILED, 1, 16},
    {5, TC_DMU_ENDED, 1, 15},
    {5, TC_DMU_SENT, 1, 14},
};
action_fn kSendDistActions[] = {
    act_select,                            // 1
    nullptr,                               // 2
    act_result<TC_NO_WORK>,                // 3
    nullptr,                               // 4
    act_new,                               // 5
    act_restart,                           // 6
    nullptr,                               // 7
    nullptr,                               // 8
    act_build_send,                        // 9
    act_result<TC_PARTNER_ERROR>,          // 10
    act_result<TC_CONV_FAILED>,            // 11
    nullptr,                               // 12
    act_result<TC_PROTOCOL_ERROR>,         // 13
    act_result<TC_DMU_SENT>,               // 14
    act_result<TC_DMU_ENDED>,              // 15
    act_result<TC_SUB_FAILED>,             // 16
    act_resend,                            // 17
};
const fsm_def<ts_tws> kSendDist{"DS_SEND_SEND_DIST", 5, kSendDistRows, kSendDistActions};

// ---------------------------------------------------------------- DS_SEND_BUILD_SEND_DMU

// What one run of the machine keeps between its steps: the build action for
// the next call of the builder, and what the first call returned. The
// process runs one task on one thread, and the run starts afresh each call.
struct dmu_run {
    TC_EVENT build_action = TC_BUILD_FIRST;
    uint16_t header_offset = 0;
    uint32_t server_start = 1;
};
dmu_run run;

constexpr uint16_t kStateFirstBuilt = 2;
constexpr uint16_t kStateServerRead = 6;
constexpr uint16_t kStateEnding = 9;
constexpr uint16_t kActionCleanExcept = 4;
constexpr uint16_t kActionEncodeExcept = 9;

// The stop check of every step: the node's shutdown ends the task; a stop
// now, the task's stop request or a pending registry reset give the MU up
// while it is being built, before the first send with the clean-up and
// after it with an error signal. A transport failure is never diverted:
// the conversation is gone already.
void stop_check(ts_tws* ws, uint16_t state, TC_EVENT input, uint16_t& new_state, uint16_t& action) {
    tws* t = ts_common(ws);
    tu_chk_shutdown(t);
    if (state < kStateFirstBuilt || state > kStateServerRead || input == TC_CONV_FAILED) return;
    // Read at every piece of the MU: without the semaphore, which would
    // cost two file-lock calls per piece.
    const uint16_t flags = tc_muid_reg_flags_now(t, t->conn, t->dir);
    const bool stop_request = co_header(ws)->stop_request != 0;
    const bool stop_now = tc_get_exit_flag(t->ctl) == static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW);
    if (!stop_now && !stop_request && !(flags & REG_RESYNCH_NEEDED)) return;
    t->sense_code = TS_SENSE_STOPPED;
    t->snacr_len = 0;
    if (!stop_request) co_log2(ws, TS_MSG_DMU_STOPPED, 0, 0, nullptr, "%s|%ld", tc_conn_name(t, t->conn), t->mu_id);
    new_state = kStateEnding;
    action = state == kStateFirstBuilt ? kActionCleanExcept : kActionEncodeExcept;
    tc_trace(ws, TC_TRC_STATE, "ts_build_snd_dmu", "  stopped: new state = %d, action = %d", new_state, action);
}

void act_build(ts_tws* ws, fsm_step& step) {
    step.next_input = ts_build_dmu(ws, run.build_action, &run.header_offset, &run.server_start);
    run.build_action = TC_BUILD_NEXT;
}
// The pieces of a unit before its last go out together, a few to a send;
// the last one, and whatever is sent or received next, sends them.
void act_send_first(ts_tws* ws, fsm_step& step) {
    tu_idle_detector(ts_common(ws), TC_SENT);
    step.next_input = tu_send_conv_mgr(&ws->conv, TC_SEND_MORE);
}
// The MU_ID's record says that the last piece is about to go: the pieces
// held back go first, so that a partner lost meanwhile is found before it,
// as when each piece went out on its own.
void act_pending(ts_tws* ws, fsm_step& step) {
    step.next_input = tu_send_flush(&ws->conv);
    if (step.next_input == TC_CONV_OK) step.next_input = ts_mu_id_reg(ts_common(ws), TC_REG_TRANSFER_PENDING);
}
void act_pending_first(ts_tws* ws, fsm_step& step) {
    tu_idle_detector(ts_common(ws), TC_SENT);
    act_pending(ws, step);
}
void act_clean_except(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    step.next_input = ts_clean_except(ws, TC_START);
    if (step.input == TC_CONV_FAILED) {
        tc_muid_entry image;
        std::memset(&image, 0, sizeof image);
        image.conv_failed = 1;
        tu_muid_update(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, MUID_UPD_CONV_FAILED, &image);
    }
}
void act_partner_error(ts_tws* ws, fsm_step& step) { step.next_input = ts_p_err_rcvd(ws, TC_PROGRAM_ERROR_RECEIVED); }
void act_protocol_error(ts_tws* ws, fsm_step& step) { step.next_input = ts_dmu_prot_err(ws, TC_DMU_PROTOCOL_ERROR); }
void act_send(ts_tws* ws, fsm_step& step) {
    const bool last = step.input == TC_REGISTRY_DONE;
    step.next_input = tu_send_conv_mgr(&ws->conv, last ? TC_SEND : TC_SEND_MORE);
}
void act_encode_except(ts_tws* ws, fsm_step& step) { step.next_input = ts_dmu_enc_excpt(ws, TC_START); }

// A failed start or read of the server object: the report code says
// whether the object is missing or could not be read. A failure that the
// node's store meets for every object stops the node instead, the
// distribution kept (tc_chk_store).
void read_failed(ts_tws* ws, fsm_step& step, uint32_t sense) {
    tws* t = ts_common(ws);
    tc_chk_store(t);
    t->sense_code = sense;
    t->snacr_len = 0;
    step.next_input = TC_OBJECT_FAILED;
}

void act_read_server(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    if (ws->ts.server_read_open == 0) {
        const int16_t rc = gs_init_read(ws, t->gs_handle, &loaded_cb(t)->server_ufid, run.server_start);
        if (rc != FS_GS_OK) {
            co_log2(ws, TS_MSG_SERVER_READ, 0, 0, nullptr, "%s|%hx", tc_conn_name(t, t->conn),
                    static_cast<uint16_t>(rc));
            const bool missing = rc == FS_GS_NO_OBJECT || rc == FS_GS_NO_DATA;
            return read_failed(ws, step, missing ? TS_SENSE_SERVER_UNAVAILABLE : TS_SENSE_OBJECT_ERROR);
        }
        ws->ts.server_read_open = 1;
    }
    // The builder asks for data behind the segment's header; never more
    // than the rest of the buffer holds.
    if (run.header_offset == 0 || run.header_offset >= TS_PIECE_MAX) TU_FATAL(ws, step.machine, kModule);
    uint32_t count = 0;
    const int16_t rc = gs_read(ws, t->gs_handle, t->data_buffer + run.header_offset,
                               TS_PIECE_MAX - run.header_offset, &count);
    if (rc != FS_GS_OK && rc != FS_GS_LAST) return read_failed(ws, step, TS_SENSE_OBJECT_ERROR);
    if (count > uint32_t{TS_PIECE_MAX} - run.header_offset) TU_FATAL(ws, step.machine, kModule);
    t->data_length = static_cast<uint16_t>(run.header_offset + count);
    step.next_input = rc == FS_GS_OK ? TC_OBJECT_OK : TC_SERVER_DATA_END;
}

void act_build_last(ts_tws* ws, fsm_step& step) {
    step.next_input = ts_build_dmu(ws, TC_BUILD_LAST, &run.header_offset, &run.server_start);
}
void act_cleanup(ts_tws* ws, fsm_step& step) { step.next_input = ts_cleanup_dmu(ws, TC_START); }

constexpr fsm_row kBuildSendRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_BUILD_MORE, 3, 2},
    {2, TC_BUILD_SERVER_NEXT, 5, 2},
    {2, TC_BUILD_COMPLETE, 7, 3},
    {2, TC_BUILD_ERROR, 9, 4},
    {3, TC_CONV_OK, 4, 1},
    {3, TC_CONV_FAILED, 10, 4},
    {3, TC_PARTNER_ERROR, 9, 5},
    {3, TC_PROTOCOL_ERROR, 9, 6},
    {4, TC_BUILD_MORE, 3, 7},
    {4, TC_BUILD_SERVER_NEXT, 5, 7},
    {4, TC_BUILD_COMPLETE, 7, 8},
    {4, TC_BUILD_ERROR, 9, 9},
    {5, TC_CONV_OK, 6, 10},
    {5, TC_CONV_FAILED, 10, 4},
    {5, TC_PARTNER_ERROR, 9, 5},
    {5, TC_PROTOCOL_ERROR, 9, 6},
    {6, TC_OBJECT_OK, 4, 1},
    {6, TC_OBJECT_FAILED, 9, 9},
    {6, TC_SERVER_DATA_END, 4, 11},
    {7, TC_REGISTRY_DONE, 8, 7},
    {7, TC_CONV_FAILED, 10, 4},
    {8, TC_CONV_OK, 9, 13},
    {8, TC_CONV_FAILED, 10, 4},
    {8, TC_PARTNER_ERROR, 9, 5},
    {8, TC_PROTOCOL_ERROR, 9, 6},
    {9, TC_CONV_FAILED, 1, 15},
    {9, TC_PARTNER_ERROR, 1, 14},
    {9, TC_PROTOCOL_ERROR, 1, 16},
    {9, TC_SUB_FAILED, 1, 19},
    {9, TC_DMU_ENDED, 1, 18},
    {9, TC_DMU_SENT, 1, 17},
    {9, TC_EXCEPT_DONE, 1, 18},
    {10, TC_SUB_FAILED, 1, 15},
    {10, TC_EXCEPT_DONE, 1, 15},
};
action_fn kBuildSendActions[] = {
    act_build,                             // 1
    act_send_first,                        // 2
    act_pending_first,                     // 3
    act_clean_except,                      // 4
    act_partner_error,                     // 5
    act_protocol_error,                    // 6
    act_send,                              // 7
    act_pending,                           // 8
    act_encode_except,                     // 9
    act_read_server,                       // 10
    act_build_last,                        // 11
    nullptr,                               // 12
    act_cleanup,                           // 13
    act_result<TC_PARTNER_ERROR>,          // 14
    act_result<TC_CONV_FAILED>,            // 15
    act_result<TC_PROTOCOL_ERROR>,         // 16
    act_result<TC_DMU_SENT>,               // 17
    act_result<TC_DMU_ENDED>,              // 18
    act_result<TC_SUB_FAILED>,             // 19
};
const fsm_def<ts_tws> kBuildSend{"DS_SEND_BUILD_SEND_DMU", 10, kBuildSendRows, kBuildSendActions, stop_check};

// ---------------------------------------------------------------- DS_SEND_CLEANUP_DMU

void act_retain_sent(ts_tws* ws, fsm_step& step) {
    // This input only moves the state and answers 0.
    (void)ts_conv_control(ws, TC_CC_DMU_DONE);
    step.next_input = ts_retain_dist(ws, TC_RETAIN);
}
void act_hold(ts_tws* ws, fsm_step& step) {
    tws* t = ts_common(ws);
    tu_hold_tx(t, t->conn, static_cast<uint16_t>(TC_HOLD_TYPE::PROTOCOL_TROUBLE));
    step.next_input = TC_STEP_DONE;
}

constexpr fsm_row kCleanupRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_RETAINED, 1, 2},
    {2, TC_RETAIN_READ_FAILED, 3, 3},
    {3, TC_STEP_DONE, 1, 4},
};
action_fn kCleanupActions[] = {
    act_retain_sent,                       // 1
    act_result<TC_DMU_SENT>,               // 2
    act_hold,                              // 3
    act_result<TC_DMU_ENDED>,              // 4
};
const fsm_def<ts_tws> kCleanupDmu{"DS_SEND_CLEANUP_DMU", 3, kCleanupRows, kCleanupActions};

}  // namespace

TC_EVENT ts_get_work_dist(ts_tws* ws) {
    tc_scope fn(ws, "ts_get_work_dist");
    tws* t = ts_common(ws);
    const uint16_t hold = tu_enquire_tx(t, t->conn, nullptr);
    tc_sema_take(t, t->table_sema, fn, kModule);
    const uint16_t conversations =
        tc_conn_entry(t, t->conn, fn, kModule).counts[static_cast<uint16_t>(TC_DIRECTION::SEND)].conversations;
    const uint16_t active = tu_muid_active(t, t->conn, t->dir, t->table_sema, 1);
    const bool new_work_allowed = hold == static_cast<uint16_t>(TC_HOLD_TYPE::NONE) && active < conversations;
    TC_EVENT result = TC_NOTHING;
    const bool held = hold == static_cast<uint16_t>(TC_HOLD_TYPE::PROTOCOL_TROUBLE) ||
                      hold == static_cast<uint16_t>(TC_HOLD_TYPE::MOST_SEVERE);
    tc_tx_conn_lists& lists = t->txlist->conn[t->conn];
    for (uint16_t slot = 0; !held && result == TC_NOTHING && slot < TC_PRIORITY_SLOTS; ++slot) {
        tc_trace(ws, TC_TRC_STATE, fn, "Looking for work at priority %hd", slot);
        tc_tx_prty_queue& q = lists.prty[slot];
        if (q.ready_count == 0) {
            tc_trace(ws, TC_TRC_STATE, fn, "  Ready count %hd", q.ready_count);
            continue;
        }
        // The walk is bounded by the pool: a chain longer than that is damage.
        uint32_t steps_left = t->txlist->pool.pool_max;
        for (int32_t index = q.first; index >= 0;) {
            if (steps_left-- == 0) TU_FATAL(ws, fn, kModule);
            tc_tx_entry* tx = tc_tx_at(t, index, fn, kModule);
            if (tx->in_use != 1 || tx->conn != t->conn || tx->prty_slot != slot) TU_FATAL(ws, fn, kModule);
            tc_trace(ws, TC_TRC_STATE, fn, "  entry ready state %hd", tx->ready_state);
            if (may_take(t, tx, new_work_allowed, fn)) {
                tc_trace(ws, TC_TRC_STATE, fn, "  FOUND WORK");
                result = work_event(tx);
                if (result == TC_WORK_NEW) ++tx->attempts;
                if (q.ready_count == 0) TU_FATAL(ws, fn, kModule);
                tx->taken = 1;
                tx->ready_state = static_cast<uint16_t>(TX_READY_STATE::NOT_READY);
                --q.ready_count;
                t->tx_index = index;
                ws->ts.tx_priority_slot = slot;
                t->cur_sl_id = tx->sl_entry_id;
                t->sl_entry_len = 0;
                break;
            }
            tc_trace(ws, TC_TRC_STATE, fn, "  move to next entry at this priority");
            index = tx->next;
        }
    }
    tc_sema_give(t, t->table_sema, fn, kModule);
    return fn.ret(result);
}

TC_EVENT ts_send_dist(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kSendDist, input); }

TC_EVENT ts_build_snd_dmu(ts_tws* ws, TC_EVENT input) {
    run = dmu_run{};
    return fsm_run(ws, kBuildSend, input);
}

TC_EVENT ts_cleanup_dmu(ts_tws* ws, TC_EVENT input) { return fsm_run(ws, kCleanupDmu, input); }
