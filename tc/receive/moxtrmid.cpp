// DS_RCV_MU_ID_HANDLER as a table in the common machine frame.
//
// The receive window of a connection is N to N + 255, N the registry's next
// MU_ID. Both bounds are worked out in 64 bits: near the top of the 31-bit
// range N + 255 does not exist as an MU_ID, and a wrapped bound would put
// every MU_ID above the window inside it (and the other way round).
#include "tc/receive/moxtrmid.h"

#include <cstring>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/formats/ds_date_time.h"
#include "tc/receive/moxtrexp.h"
#include "tc/receive/moxtrsna.h"
#include "zel_cursor.h"

namespace {

constexpr char kMachine[] = "DS_RCV_MU_ID_HANDLER";
constexpr char kModule[] = "moxtrmid";
constexpr uint16_t kStates = 9;

constexpr int64_t kWindowSpan = 255;   // the window holds N to N + 255

constexpr uint32_t kRcWindowBelow = 0x085D0001;
constexpr uint32_t kRcWindowAbove = 0x085D0002;
constexpr uint32_t kRcTerminated = 0x10180001;
constexpr uint32_t kRcStateError = 0x10180002;

constexpr uint32_t kMsgInstanceNotNewer = 40554;
constexpr uint32_t kMsgStateError = 40555;
constexpr uint32_t kMsgTerminated = 40556;
constexpr uint32_t kMsgFinished = 40557;
constexpr uint32_t kMsgBelowWindow = 40558;
constexpr uint32_t kMsgAboveWindow = 40559;

// What one connection may hold of MU_IDs registered TERMINATED above its
// window, and the part of the node's MU_ID pool such registrations never
// take. Each refused MU_ID above the window would otherwise hold a pool
// entry, and a partner sending many of them would fill the node-wide pool:
// the next registration anywhere ends every transmission task.
constexpr uint32_t kMaxRefusedAboveWindow = 256;
constexpr uint32_t kPoolReserveShare = 8;   // 1/8 of the pool stays for received work

const char* conn_name(tr_tws* ws) { return tc_conn_name(tr_common(ws), tr_common(ws)->conn); }

void log_mu_id(tr_tws* ws, uint32_t msg) {
    tws* t = tr_common(ws);
    co_log2(ws, msg, 0, 0, nullptr, "%s|%s|%ld", conn_name(ws), tr_mu_type_name(ws->tr.mu_type), t->mu_id);
}

TC_EVENT registry(tr_tws* ws, TC_EVENT request) { return tr_muid_reg(tr_common(ws), request); }

// The registry's reset time as an SNA/DS date-time (9 or 11 bytes).
uint16_t stamp_bytes(const tc_muid_registry& reg, uint8_t (&out)[11]) {
    int16_t f[10];   // year, month, day, hour, minute, second, hundredths, zone hours, zone minutes
    std::memcpy(f, reg.resynch_stamp, sizeof f);
    zel::byte_writer w(out);
    w.put_u16(static_cast<uint16_t>(f[0]));
    for (int i = 1; i <= 6; ++i) w.put_u8(static_cast<uint8_t>(f[i]));
    const int32_t offset = int32_t{f[7]} * 60 + f[8];
    if (offset == 0) {
        w.put_u8(DS_ZONE_UTC);
    } else {
        const int sign = offset < 0 ? -1 : 1;
        w.put_u8(offset < 0 ? DS_ZONE_MINUS : DS_ZONE_PLUS);
        w.put_u8(static_cast<uint8_t>(sign * f[7]));
        w.put_u8(static_cast<uint8_t>(sign * f[8]));
    }
    return static_cast<uint16_t>(w.size());
}

}  // namespace

void tr_muid_refind(tr_tws* ws) {
    tws* t = tr_common(ws);
    if (t->mu_id > 0) tu_muid_find(t, t->conn, t->dir, t->table_sema, t->mu_id, &t->muid_index);
}

uint16_t tr_muid_term_room(tr_tws* ws) {
    tc_scope fn(ws, "tr_muid_term_room");
    tws* t = tr_common(ws);
    tc_sema_take(t, t->table_sema, fn, kModule);
    const tc_muid_registry& reg = t->muid_seg->registry[t->conn][t->dir];
    const int64_t top = int64_t{reg.next_mu_id} + kWindowSpan;
    if (t->mu_id <= top) {
        tc_sema_give(t, t->table_sema, fn, kModule);
        return fn.ret(uint16_t{1});
    }
    const uint32_t pool_max = t->muid_seg->pool.pool_max;
    uint32_t above = 0;
    // Bounded by the pool's size: a damaged chain cannot hold us here.
    int32_t i = reg.first;
    for (uint32_t steps = 0; i >= 0 && steps < pool_max; ++steps) {
        const tc_muid_entry* e = tc_muid_at(t, i, fn, kModule);
        if (e->mu_id > top) ++above;
        i = e->next;
    }
    tc_sema_take(t, t->frs_sema, fn, kModule);
    const uint32_t used = t->muid_seg->pool.pool_used;
    tc_sema_give(t, t->frs_sema, fn, kModule);
    tc_sema_give(t, t->table_sema, fn, kModule);
    const uint32_t reserve = pool_max / kPoolReserveShare;
    const bool room = above < kMaxRefusedAboveWindow && used + 1 + reserve <= pool_max;
    if (!room)
        tc_trace(ws, TC_TRC_LIMIT, fn, "MU_ID %ld not registered : conn %hu above window %lu pool used %lu", t->mu_id,
                 t->conn, above, used);
    return fn.ret(static_cast<uint16_t>(room ? 1 : 0));
}

namespace {

// The caller holds the MU_ID's lock, and only a live holder of that lock
// keeps an MU_ID IN TRANSIT or in the middle of a discard: one found so was
// left by a task that died. Its distribution is finished first (suspended
// where its objects reached, or discarded), so that the partner's next try
// is answered from that state instead of being refused for ever, and a
// distribution whose discard had begun is never resumed by a DCMU.
void act_inspect(tr_tws* ws, fsm_step& step) {
    step.next_input = tr_recover_dist(ws, registry(ws, TC_REG_INSPECT));
}
void act_instance(tr_tws* ws, fsm_step& step) { step.next_input = registry(ws, TC_REG_INSTANCE); }

void act_not_newer(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    co_log2(ws, kMsgInstanceNotNewer, 0, 0, nullptr, "%hd|%s|%s|%ld", t->mu_instance, conn_name(ws),
            tr_mu_type_name(ws->tr.mu_type), t->mu_id);
    *step.result = TC_RCV_INSTANCE_NOT_NEWER;
}

void act_state_error(tr_tws* ws, fsm_step& step) {
    tr_build_snacr(ws, kRcStateError, nullptr, 0, nullptr, 0, nullptr, 0);
    log_mu_id(ws, kMsgStateError);
    *step.result = TC_RCV_MU_ID_STATE_ERROR;
}

void act_in_transit(tr_tws* ws, fsm_step& step) { step.next_input = registry(ws, TC_REG_IN_TRANSIT); }

void act_terminated(tr_tws* ws, fsm_step& step) {
    tr_build_snacr(ws, kRcTerminated, nullptr, 0, nullptr, 0, nullptr, 0);
    log_mu_id(ws, kMsgTerminated);
    *step.result = TC_RCV_MU_ID_TERMINATED;
}

void act_finished(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    t->sense_code = kRcStateError;
    t->snacr_len = 0;
    log_mu_id(ws, kMsgFinished);
    *step.result = TC_RCV_MU_ID_FINISHED;
}

void act_window(tr_tws* ws, fsm_step& step) {
    tws* t = tr_common(ws);
    if (t->mu_id == 0) {
        step.next_input = TC_RCV_MU_ID_ZERO;
        return;
    }
    tc_muid_registry reg;
    tu_muid_reg_insp(t, t->conn, t->dir, t->table_sema, &reg);
    const int64_t low = reg.next_mu_id;
    const int64_t high = low + kWindowSpan;
    uint32_t code = 0;
    uint32_t msg = 0;
    if (t->mu_id < low) {
        code = kRcWindowBelow;
        msg = kMsgBelowWindow;
        step.next_input = TC_RCV_BELOW_WINDOW;
    } else if (t->mu_id > high) {
        code = kRcWindowAbove;
        msg = kMsgAboveWindow;
        step.next_input = TC_RCV_ABOVE_WINDOW;
    } else {
        step.next_input = TC_RCV_IN_WINDOW;
        return;
    }
    // The upper bound as it travels: 4 bytes, which a window at the top of
    // the range fills with its true value, never a wrapped one.
    const uint32_t high32 = static_cast<uint32_t>(high);
    co_log2(ws, msg, 0, 0, nullptr, "%ld|%ld|%lu|%s|%s", t->mu_id, reg.next_mu_id, high32, conn_name(ws),
            tr_mu_type_name(ws->tr.mu_type));
    uint8_t n[4], top[4], when[11];
    zel::byte_writer(n).put_u32(static_cast<uint32_t>(reg.next_mu_id));
    zel::byte_writer(top).put_u32(high32);
    const uint16_t when_length = stamp_bytes(reg, when);
    tr_build_snacr(ws, code, n, sizeof n, top, sizeof top, when, when_length);
}

void act_term_nr(tr_tws* ws, fsm_step& step) {
    if (!tr_muid_term_room(ws)) {
        step.next_input = TC_REGISTRY_DONE;
        return;
    }
    step.next_input = registry(ws, TC_REG_TERMINATED);
}

constexpr fsm_row kRows[] = {
    {1, TC_RCV_CHECK_DTMU, 6, 13},
    {1, TC_RCV_CHECK_DRMU, 6, 13},
    {1, TC_RCV_CHECK_DCMU, 2, 2},
    // DCMU: instance compared
    {2, TC_REG_INSTANCE_NEWER, 3, 1},
    {2, TC_REG_INSTANCE_SAME, 1, 3},
    {2, TC_REG_INSTANCE_OLDER, 1, 3},
    // DCMU: registry state asked
    {3, TC_REG_IN_TRANSIT, 1, 11},
    {3, TC_REG_NOT_RECEIVED, 1, 5},
    {3, TC_REG_SUSPENDED, 5, 6},
    {3, TC_REG_PURGED, 1, 10},
    {3, TC_REG_COMPLETED, 1, 10},
    {3, TC_REG_TERMINATED, 1, 9},
    // DTMU/DRMU inside the window: registry state asked
    {4, TC_REG_IN_TRANSIT, 1, 11},
    {4, TC_REG_NOT_RECEIVED, 5, 6},
    {4, TC_REG_SUSPENDED, 1, 5},
    {4, TC_REG_PURGED, 1, 10},
    {4, TC_REG_COMPLETED, 1, 10},
    {4, TC_REG_TERMINATED, 1, 9},
    // receipt being registered
    {5, TC_REGISTRY_DONE, 1, 8},
    // DTMU/DRMU: window tested
    {6, TC_RCV_MU_ID_ZERO, 1, 7},
    {6, TC_RCV_IN_WINDOW, 4, 1},
    {6, TC_RCV_BELOW_WINDOW, 9, 1},
    {6, TC_RCV_ABOVE_WINDOW, 7, 1},
    // DTMU/DRMU above the window: registry state asked
    {7, TC_REG_IN_TRANSIT, 1, 11},
    {7, TC_REG_NOT_RECEIVED, 8, 15},
    {7, TC_REG_SUSPENDED, 1, 5},
    {7, TC_REG_PURGED, 1, 10},
    {7, TC_REG_COMPLETED, 1, 10},
    {7, TC_REG_TERMINATED, 1, 9},
    // termination being registered
    {8, TC_REGISTRY_DONE, 1, 14},
    // DTMU/DRMU below the window: registry state asked
    {9, TC_REG_IN_TRANSIT, 1, 11},
    {9, TC_REG_SUSPENDED, 1, 5},
    {9, TC_REG_PURGED, 1, 14},
    {9, TC_REG_COMPLETED, 1, 10},
    {9, TC_REG_TERMINATED, 1, 9},
};
// Actions 4 and 12 do not exist: their slots stay empty, so the frame
// treats them as invalid actions.
void (*const kActions[])(tr_tws*, fsm_step&) = {
    act_inspect,                                            // 1
    act_instance,                                           // 2
    act_not_newer,                                          // 3
    nullptr,                                                // 4
    act_state_error,                                        // 5
    act_in_transit,                                         // 6
    fsm_act_result<tr_tws, TC_RCV_MU_ID_ZERO>,              // 7
    fsm_act_result<tr_tws, TC_RCV_MU_ID_ACCEPTED>,          // 8
    act_terminated,                                         // 9
    act_finished,                                           // 10
    fsm_act_result<tr_tws, TC_RCV_ABEND>,                   // 11
    nullptr,                                                // 12
    act_window,                                             // 13
    fsm_act_result<tr_tws, TC_RCV_MU_ID_OUT_OF_WINDOW>,     // 14
    act_term_nr,                                            // 15
};
const fsm_def<tr_tws> kHandler{kMachine, kStates, kRows, kActions};

}  // namespace

TC_EVENT tr_mu_id_handler(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kHandler, input); }
