// The control-MU handlers (module moxtrcmu): the partner's completion query
// CQMU, purge PRMU, error SEMU and registry reset request RRMU. Each consults
// and changes the connection's receive-side MU_ID registry and leaves its
// answer (CRMU, REMU or RAMU) on the receive-side control-MU queue for the
// next send turn; nothing is sent from here.
#include <cstring>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtuerr.h"
#include "tc/common/tc_fsm.h"
#include "tc/receive/moxtrbld.h"
#include "tc/receive/moxtrexp.h"
#include "tc/receive/moxtrmid.h"
#include "tc/receive/moxtrsna.h"
#include "tc/receive/tr_handlers.h"

namespace {

constexpr char kModule[] = "moxtrcmu";

constexpr uint32_t kRcRegistryUnset = 0x085D0005;
constexpr uint8_t kRetryNoRestart = 2;

constexpr uint32_t kMsgSemuNoMuId = 40464;
constexpr uint32_t kMsgNotPurged = 40465;
constexpr uint32_t kMsgRegistryReset = 40512;
constexpr uint32_t kMsgRegistryUnset = 40536;
constexpr uint32_t kMsgResetRefused = 40563;
constexpr uint32_t kMsgSemu = 40637;

using action_fn = void (*const)(tr_tws*, fsm_step&);
template <TC_EVENT R>
constexpr auto act_result = fsm_act_result<tr_tws, R>;

tws* common(tr_tws* ws) { return tr_common(ws); }
const char* conn_name(tr_tws* ws) { return tc_conn_name(common(ws), common(ws)->conn); }

uint16_t registry_flags(tr_tws* ws) {
    tws* t = common(ws);
    uint16_t flags = 0;
    tu_muid_reg_flag(t, t->conn, t->dir, t->table_sema, 0, 0, &flags);
    return flags;
}

tc_muid_entry inspect_entry(tr_tws* ws) {
    tws* t = common(ws);
    tc_muid_entry entry;
    std::memset(&entry, 0, sizeof entry);
    tu_muid_inspect(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, &entry);
    return entry;
}

void drop_current_entry(tws* t) {
    t->cur_sl_id = TC_NO_ELEMENT;
    t->sl_entry_len = 0;
}

// ---------------------------------------------------------------- shared steps

// The registry check: a registry never reset with the partner takes no
// request (47); otherwise the handler's request on the MU_ID, whose entry is
// looked up again now that the unit holds the MU_ID's lock.
TC_EVENT registry_check(tr_tws* ws, TC_EVENT request) {
    tws* t = common(ws);
    if (registry_flags(ws) & REG_NOT_INITIALISED) {
        co_log2(ws, kMsgRegistryUnset, 0, 0, nullptr, "%s|%s|%ld|%ld", conn_name(ws), tr_mu_type_name(ws->tr.mu_type),
                t->mu_id, int32_t{t->mu_instance});
        return TC_RCV_REGISTRY_UNSET;
    }
    tr_muid_refind(ws);
    return tr_muid_reg(t, request);
}

// The MU_ID's state. The handler holds the MU_ID's lock: what a task that
// died in the middle of a unit or of a discard left under it is finished
// first, so that the partner learns the state it will keep.
void act_inspect(tr_tws* ws, fsm_step& step) {
    step.next_input = tr_recover_dist(ws, tr_muid_reg(common(ws), TC_REG_INSPECT));
}

// The restart point of the MU_ID's suspended distribution: its control
// block is loaded into the workspace with the point brought up to date.
TC_EVENT restart_point(tr_tws* ws) {
    tws* t = common(ws);
    const tc_muid_entry entry = inspect_entry(ws);
    if (t->cur_sl_id == TC_NO_ELEMENT || t->cur_sl_id != entry.sl_entry_id) {
        drop_current_entry(t);
        if (!tr_load_named_entry(ws, entry)) return TC_OBJECT_FAILED;
    }
    uint16_t structure = 0;
    uint32_t bytes = 0;
    return tu_last_stuff_rcvd(t, entry.sl_entry_id, &structure, &bytes) == 0 ? TC_OBJECT_OK : TC_OBJECT_FAILED;
}
void act_restart_point(tr_tws* ws, fsm_step& step) { step.next_input = restart_point(ws); }

TC_EVENT queue_answer(tr_tws* ws, int32_t muid_index) {
    tws* t = common(ws);
    return tu_cmuq_write(t, t->conn, t->dir, t->table_sema, 0, t->cmu_length, t->cmu_buffer, muid_index);
}

// The CRMU of `state`; a SUSPENDED one carries the restart point of the
// control block the restart-point step loaded.
TC_EVENT queue_crmu(tr_tws* ws, uint16_t state) {
    tws* t = common(ws);
    const tc_muid_entry entry = inspect_entry(ws);
    uint16_t structure = 0;
    uint32_t bytes = 0;
    if (state == static_cast<uint16_t>(MUID_STATE::SUSPENDED) && t->sl_entry_len != 0 &&
        t->cur_sl_id == entry.sl_entry_id) {
        structure = tc_sl_cb(t)->restart_structure;
        bytes = tc_sl_cb(t)->restart_bytes;
    }
    const int16_t instance = entry.instance > 0 ? entry.instance : t->mu_instance;
    tr_build_crmu(ws, &t->cmu_length, t->cmu_buffer, t->mu_id, instance, ws->tr.terminate_sent, state, structure,
                  bytes);
    return queue_answer(ws, t->muid_index);
}
void act_crmu(tr_tws* ws, fsm_step& step) { step.next_input = queue_crmu(ws, inspect_entry(ws).state); }
void act_crmu_terminated(tr_tws* ws, fsm_step& step) {
    step.next_input = queue_crmu(ws, static_cast<uint16_t>(MUID_STATE::TERMINATED));
}

// The REMU that makes the partner's send engine reset the registry: no
// MU_ID, retry from the start, report 0x085D0005.
void act_remu(tr_tws* ws, fsm_step& step) {
    tws* t = common(ws);
    tr_build_snacr(ws, kRcRegistryUnset, nullptr, 0, nullptr, 0, nullptr, 0);
    char names[16];
    std::memcpy(names, t->ctl->local_rgn, 8);
    std::memcpy(names + 8, t->ctl->local_ren, 8);
    tr_build_remu(ws, &t->cmu_length, t->cmu_buffer, 0, 0, kRetryNoRestart, names, t->snacr_buf, t->snacr_len,
                  t->sense_code);
    step.next_input = queue_answer(ws, TC_NO_ENTRY);
}

void act_reg_instance(tr_tws* ws, fsm_step& step) { step.next_input = registry_check(ws, TC_REG_INSTANCE); }
void act_reg_purged(tr_tws* ws, fsm_step& step) { step.next_input = tr_muid_reg(common(ws), TC_REG_PURGED); }

// ---------------------------------------------------------------- DS_RCV_CQMU_HANDLER

constexpr fsm_row kCqmuRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_REG_INSTANCE_NEWER, 3, 2},
    {2, TC_REG_INSTANCE_SAME, 3, 2},
    {2, TC_REG_INSTANCE_OLDER, 1, 3},
    {2, TC_RCV_REGISTRY_UNSET, 5, 10},
    {3, TC_REG_IN_TRANSIT, 5, 5},
    {3, TC_REG_NOT_RECEIVED, 5, 5},
    {3, TC_REG_SUSPENDED, 4, 8},
    {3, TC_REG_PURGED, 5, 5},
    {3, TC_REG_COMPLETED, 5, 5},
    {3, TC_REG_TERMINATED, 5, 5},
    {4, TC_OBJECT_OK, 5, 5},
    {4, TC_OBJECT_FAILED, 5, 9},
    {5, TC_STEP_DONE, 1, 3},
    {5, TC_STEP_FAILED, 1, 11},
};
// The answer cannot be queued: the pool is full of answers that wait for a
// send turn. The query is left unanswered, as one lost with a conversation,
// and the partner asks again; ending the conversation here would lose the
// send turn that empties the pool, and so every later query's too.
void act_unanswered(tr_tws* ws, fsm_step& step) {
    tc_trace(ws, TC_TRC_STATE, step.machine, "CQMU left unanswered, the control-MU pool is full : MU_ID %ld",
             common(ws)->mu_id);
    *step.result = TC_RCV_MU_DONE;
}
action_fn kCqmuActions[] = {
    act_reg_instance,                   // 1
    act_inspect,                        // 2
    act_result<TC_RCV_MU_DONE>,         // 3
    act_result<TC_RCV_CMU_FAILED>,      // 4
    act_crmu,                           // 5
    nullptr,                            // 6 (none)
    nullptr,                            // 7 (none)
    act_restart_point,                  // 8
    act_crmu_terminated,                // 9
    act_remu,                           // 10
    act_unanswered,                     // 11
};
const fsm_def<tr_tws> kCqmu{"DS_RCV_CQMU_HANDLER", 5, kCqmuRows, kCqmuActions};

// ---------------------------------------------------------------- DS_RCV_PRMU_HANDLER

// The check asks for the MU_ID's state at once; what a dead task left under
// it is finished first, as for the other handlers, so that it can be purged
// instead of being reported to the partner's reset for ever.
void act_prmu_inspect(tr_tws* ws, fsm_step& step) {
    step.next_input = tr_recover_dist(ws, registry_check(ws, TC_REG_INSPECT));
}

void act_prmu_discard(tr_tws* ws, fsm_step& step) { step.next_input = tr_mark_discard(ws, MU_DISPOSITION::PURGED); }

void act_not_purged(tr_tws* ws, fsm_step& step) {
    co_log2(ws, kMsgNotPurged, 0, 0, nullptr, "%s|%ld", conn_name(ws), common(ws)->mu_id);
    *step.result = TC_RCV_MU_DONE;
}

constexpr fsm_row kPrmuRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_REG_IN_TRANSIT, 1, 6},
    {2, TC_REG_NOT_RECEIVED, 1, 6},
    {2, TC_REG_SUSPENDED, 3, 2},
    {2, TC_REG_PURGED, 1, 4},
    {2, TC_REG_COMPLETED, 4, 3},
    {2, TC_REG_TERMINATED, 4, 3},
    {2, TC_RCV_REGISTRY_UNSET, 1, 7},
    {3, TC_DISCARDED, 4, 3},
    {3, TC_RCV_DISCARD_CLOSE_FAILED, 4, 3},
    {4, TC_REGISTRY_DONE, 1, 4},
};
action_fn kPrmuActions[] = {
    act_prmu_inspect,                   // 1
    act_prmu_discard,                   // 2
    act_reg_purged,                     // 3
    act_result<TC_RCV_MU_DONE>,         // 4
    nullptr,                            // 5 (none)
    act_not_purged,                     // 6
    act_result<TC_RCV_MU_DONE>,         // 7
};
const fsm_def<tr_tws> kPrmu{"DS_RCV_PRMU_HANDLER", 4, kPrmuRows, kPrmuActions};

// ---------------------------------------------------------------- DS_RCV_SEMU_HANDLER

void act_semu_received(tr_tws* ws, fsm_step& step) {
    tws* t = common(ws);
    const uint16_t high = static_cast<uint16_t>(t->sense_code >> 16);
    const uint16_t low = static_cast<uint16_t>(t->sense_code & 0xFFFF);
    tc_trace(ws, TC_TRC_STATE, step.machine, "SEMU received : conn %hu MU_ID %ld : Sense code %lx", t->conn, t->mu_id,
             t->sense_code);
    if (t->mu_id == 0) {
        co_log2(ws, kMsgSemuNoMuId, 0, 0, nullptr, "%04.4hx|%04.4hx|%s", high, low, conn_name(ws));
        step.next_input = TC_RCV_SEMU_NO_MU_ID;
        return;
    }
    co_log2(ws, kMsgSemu, 0, 0, nullptr, "%04.4hx|%04.4hx|%s|%ld|%hd", high, low, conn_name(ws), t->mu_id,
            t->mu_instance);
    step.next_input = registry_check(ws, TC_REG_INSTANCE);
}

// The suspended distribution's control block becomes the workspace's
// current entry, and the error action decides on the partner's report. One
// whose element is gone can only be discarded.
void act_semu_error_action(tr_tws* ws, fsm_step& step) {
    tws* t = common(ws);
    drop_current_entry(t);
    if (!tr_load_named_entry(ws, inspect_entry(ws))) {
        tc_trace(ws, TC_TRC_STATE, step.machine, "secure list entry of MU_ID %ld gone", t->mu_id);
        step.next_input = TC_NOT_RETRIABLE;
        return;
    }
    step.next_input = tu_error_action(t, TU_SEMU_RECEIVED);
}

void act_semu_discard(tr_tws* ws, fsm_step& step) {
    step.next_input = tr_mark_discard(ws, MU_DISPOSITION::DISCARDED);
}

// The MU_ID registered TERMINATED. One never received that lies far above
// the window is registered only while there is room for such entries
// (tr_muid_term_room), as for a refused DTMU: else a partner could fill the
// node-wide MU_ID pool with SEMUs, and a full pool ends every transmission
// task of the node.
void act_semu_terminated(tr_tws* ws, fsm_step& step) {
    if (common(ws)->muid_index < 0 && !tr_muid_term_room(ws)) {
        step.next_input = TC_REGISTRY_DONE;
        return;
    }
    step.next_input = tr_muid_reg(common(ws), TC_REG_TERMINATED);
}

// The CRMU of the state the SEMU leaves. A MU_ID refused without an entry
// reads NOT RECEIVED from the registry, but is terminated for the partner
// all the same.
void act_semu_crmu(tr_tws* ws, fsm_step& step) {
    uint16_t state = inspect_entry(ws).state;
    if (state == static_cast<uint16_t>(MUID_STATE::NOT_ASSIGNED)) state = static_cast<uint16_t>(MUID_STATE::TERMINATED);
    step.next_input = queue_crmu(ws, state);
}

constexpr fsm_row kSemuRows[] = {
    {1, TC_START, 2, 1},
    {2, TC_REG_INSTANCE_NEWER, 3, 2},
    {2, TC_REG_INSTANCE_SAME, 3, 2},
    {2, TC_REG_INSTANCE_OLDER, 1, 3},
    {2, TC_RCV_REGISTRY_UNSET, 8, 10},
    {2, TC_RCV_SEMU_NO_MU_ID, 1, 3},
    {3, TC_REG_IN_TRANSIT, 8, 6},
    {3, TC_REG_NOT_RECEIVED, 7, 5},
    {3, TC_REG_SUSPENDED, 4, 7},
    {3, TC_REG_PURGED, 8, 6},
    {3, TC_REG_COMPLETED, 8, 6},
    {3, TC_REG_TERMINATED, 8, 6},
    {4, TC_NOT_RETRIABLE, 6, 8},
    {4, TC_RETRY_NO_RESTART, 6, 8},
    {4, TC_RETRY_RESTART, 5, 9},
    {5, TC_OBJECT_OK, 8, 6},
    {5, TC_OBJECT_FAILED, 6, 8},
    {6, TC_DISCARDED, 7, 5},
    {6, TC_RCV_DISCARD_CLOSE_FAILED, 7, 5},
    {7, TC_REGISTRY_DONE, 8, 6},
    {8, TC_STEP_DONE, 1, 3},
    {8, TC_STEP_FAILED, 1, 4},
};
action_fn kSemuActions[] = {
    act_semu_received,                  // 1
    act_inspect,                        // 2
    act_result<TC_RCV_MU_DONE>,         // 3
    act_result<TC_RCV_CMU_FAILED>,      // 4
    act_semu_terminated,                // 5
    act_semu_crmu,                      // 6
    act_semu_error_action,              // 7
    act_semu_discard,                   // 8
    act_restart_point,                  // 9
    act_remu,                           // 10
};
const fsm_def<tr_tws> kSemu{"DS_RCV_SEMU_HANDLER", 8, kSemuRows, kSemuActions};

// ---------------------------------------------------------------- RRMU

// The walk of the registry for the RRMU: a CRMU for each entry not PURGED,
// in ascending MU_ID order, up to the connection's maximum per reset
// request. Runs under the receive table semaphore. Whether an entry not
// PURGED was found; *result 45 when the walk could not finish its answer.
bool report_unpurged(tr_tws* ws, const char* fn, TC_EVENT* result) {
    tws* t = common(ws);
    const uint16_t limit = tc_conn_entry(t, t->conn, fn, kModule).crmu_limit;
    const tc_muid_registry& reg = t->muid_seg->registry[t->conn][t->dir];
    const uint32_t pool_max = t->muid_seg->pool.pool_max;
    bool found = false;
    uint16_t count = 0;
    // Bounded by the pool's size: a damaged chain cannot hold us here.
    int32_t i = reg.first;
    for (uint32_t steps = 0; i >= 0 && steps < pool_max; ++steps) {
        const tc_muid_entry e = *tc_muid_at(t, i, fn, kModule);
        const int32_t index = i;
        i = e.next;
        if (e.state == static_cast<uint16_t>(MUID_STATE::NOT_ASSIGNED)) tu_fatal(ws, fn, kModule, __LINE__);
        if (e.state == static_cast<uint16_t>(MUID_STATE::PURGED)) continue;
        found = true;
        uint16_t state = e.state;
        uint16_t structure = 0;
        uint32_t bytes = 0;
        if (state == static_cast<uint16_t>(MUID_STATE::SUSPENDED)) {
            drop_current_entry(t);
            // One whose discard a task began, or whose element is gone, is
            // never resumed: reported TERMINATED, the partner purges it (the
            // PRMU, under the MU_ID's lock, finishes the discard), and the
            // reset goes on instead of failing at every request.
            if (tr_discard_begun(ws, e)) {
                state = static_cast<uint16_t>(MUID_STATE::TERMINATED);
            } else if (tu_last_stuff_rcvd(t, e.sl_entry_id, &structure, &bytes) != 0) {
                *result = TC_RCV_CMU_FAILED;
                break;
            }
        }
        tr_build_crmu(ws, &t->cmu_length, t->cmu_buffer, e.mu_id, e.instance, ws->tr.terminate_sent, state,
                      structure, bytes);
        if (tu_cmuq_write(t, t->conn, t->dir, t->table_sema, 1, t->cmu_length, t->cmu_buffer, index) !=
            TC_STEP_DONE) {
            *result = TC_RCV_CMU_FAILED;
            break;
        }
        // Tested after queueing: at least one CRMU goes out even for a maximum of 0.
        if (++count >= limit) break;
    }
    return found;
}

// The registry reset to the RRMU's next MU_ID and reset time, and the RAMU
// that echoes the time as received.
TC_EVENT reset_registry(tr_tws* ws) {
    tws* t = common(ws);
    uint8_t stamp[20];
    static_assert(sizeof ws->tr.resynch_time == sizeof stamp);
    std::memcpy(stamp, ws->tr.resynch_time, sizeof stamp);
    tu_muid_reset(t, t->conn, t->dir, t->table_sema, t->mu_id, stamp);
    const int16_t* f = ws->tr.resynch_time;
    const ds_date_time when{static_cast<uint16_t>(f[0]), static_cast<uint16_t>(f[1]), static_cast<uint16_t>(f[2]),
                            static_cast<uint16_t>(f[3]), static_cast<uint16_t>(f[4]), static_cast<uint16_t>(f[5]),
                            static_cast<uint16_t>(f[6]), f[7], f[8]};
    tr_build_ramu(ws, &t->cmu_length, t->cmu_buffer, t->mu_id, when, ws->tr.raw_resynch_time,
                  ws->tr.raw_resynch_length);
    if (queue_answer(ws, TC_NO_ENTRY) != TC_STEP_DONE) return TC_RCV_CMU_FAILED;
    co_log2(ws, kMsgRegistryReset, 0, 0, nullptr, "%s", conn_name(ws));
    return TC_RCV_MU_DONE;
}

}  // namespace

TC_EVENT tr_cqmu_handler(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kCqmu, input); }
TC_EVENT tr_semu_handler(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kSemu, input); }
TC_EVENT tr_prmu_handler(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kPrmu, input); }

TC_EVENT tr_rrmu_handler(tr_tws* ws) {
    tc_scope fn(ws, "tr_rrmu_handler");
    tws* t = common(ws);
    if (tc_conn_entry(t, t->conn, fn, kModule).counts[t->dir].conversations >= 2) {
        co_log2(ws, kMsgResetRefused, 0, 0, nullptr, "%s", conn_name(ws));
        tc_trace(ws, TC_TRC_STATE, fn, "<><><><><> QUITTING");
        return fn.ret(TC_RCV_CMU_FAILED);
    }
    TC_EVENT result = TC_RCV_MU_DONE;
    bool found = false;
    if (!(registry_flags(ws) & REG_NOT_INITIALISED)) {
        tc_sema_take(t, t->table_sema, fn, kModule);
        found = report_unpurged(ws, fn, &result);
        tc_sema_give(t, t->table_sema, fn, kModule);
    }
    if (!found) result = reset_registry(ws);
    return fn.ret(result);
}
