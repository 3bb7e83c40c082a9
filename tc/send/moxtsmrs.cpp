// MU_ID resynchronisation: claim the connection's registry, wait until this
// conversation is the connection's only one, purge every MU_ID held (their
// distributions become new work), then exchange reset requests and
// acknowledgements with the partner until it restarts at MU_ID 1 with the
// stamp of our latest request.
#include "tc/send/moxtsmrs.h"

#include <cstring>

#include "tc/common/moxtucm2_holders.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_trace.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/moxtsprs.h"
#include "tc/send/moxturpt.h"

namespace {

constexpr char kModule[] = "moxtsmrs";
constexpr char kFunction[] = "ts_mu_id_resynch";

// Pause between two looks at the connection's other conversations.
constexpr uint32_t kWaitMs = 5000;

// The stamp of a reset request, in the 20-byte form the registry keeps.
struct reset_stamp {
    tc_date_time time{};
    uint8_t bytes[20]{};
};

const char* conn_name(tws* c) { return tc_conn_name(c, c->conn); }

void take_stamp(tws* c, reset_stamp& s) {
    tu_set_timestamp(c, &s.time);
    static_assert(sizeof s.time <= sizeof s.bytes);
    std::memset(s.bytes, 0, sizeof s.bytes);
    std::memcpy(s.bytes, &s.time, sizeof s.time);
}

// Clears the claim on every way out once it was taken; a pending reset
// stays for the next send turn of any task of the connection. A task that
// dies holding it is named as its claimer, and whoever finds it dead gives
// the claim back.
class claim_guard {
public:
    explicit claim_guard(tws* c) : c_(c) {}
    ~claim_guard() { tc_resynch_unclaim(c_, c_->conn, c_->dir, c_->table_sema); }
    claim_guard(const claim_guard&) = delete;
    claim_guard& operator=(const claim_guard&) = delete;

private:
    tws* c_;
};

// Step 1: true when this task now owns the resynchronisation.
bool claim(tws* c) {
    bool taken_over = false;
    const uint16_t old = tc_resynch_claim(c, c->conn, c->dir, c->table_sema, &taken_over);
    if (taken_over) tc_trace(c, TC_TRC_FAIL, kFunction, "Claim of an ended task taken over : conn %hu", c->conn);
    if (old & REG_NOT_INITIALISED)
        co_log2(c, TS_MSG_RESYNCH_NOT_INITIALISED, 0, 0, nullptr, "%s", conn_name(c));
    else if (old & REG_RESYNCH_NEEDED)
        co_log2(c, TS_MSG_RESYNCH_PENDING, 0, 0, nullptr, "%s", conn_name(c));
    if (old & REG_RESYNCH_CLAIMED) {
        co_log2(c, TS_MSG_RESYNCH_BUSY, 0, 0, nullptr, "%s", conn_name(c));
        return false;
    }
    return true;
}

// Step 2: the other send conversations of the connection end at their next
// send turn, when they find the registry claimed.
// A conversation counted by a task that has ended never ends: its count is
// given back here, as whoever finds its holder dead does.
void wait_for_others(tws* c) {
    for (;;) {
        tc_sema_take(c, c->table_sema, kFunction, kModule);
        if (tc_count_give_back_dead(c, c->dir, TC_HELD_TASK | TC_HELD_CONVERSATION) > 0)
            tc_trace(c, TC_TRC_FAIL, kFunction, "Counts of ended tasks given back : conn %hu", c->conn);
        const uint16_t conversations =
            __atomic_load_n(&tc_conn_entry(c, c->conn, kFunction, kModule).counts[c->dir].conversations,
                            __ATOMIC_SEQ_CST);
        tc_sema_give(c, c->table_sema, kFunction, kModule);
        if (conversations <= 1) return;
        co_log2(c, TS_MSG_RESYNCH_WAITING, 0, 0, nullptr, "%d|%s", conversations - 1, conn_name(c));
        co_delay(c, kWaitMs);
        tu_chk_shutdown(c);
    }
}

// Step 4: every MU_ID of the registry goes, under the table semaphore.
void purge_all(tws* c) {
    tc_sema_take(c, c->table_sema, kFunction, kModule);
    tc_muid_registry& reg = c->muid_seg->registry[c->conn][c->dir];
    while (reg.first >= 0) {
        const int32_t index = reg.first;
        const tc_muid_entry e = *tc_muid_at(c, index, kFunction, kModule);
        // The send side deletes the MU_IDs it purges.
        if (e.state == static_cast<uint16_t>(MUID_STATE::PURGED)) TU_FATAL(c, kFunction, kModule);
        co_log2(c, TS_MSG_RESYNCH_PURGED, 0, 0, nullptr, "%s|%ld|%hu", conn_name(c), e.mu_id, e.state);

        // Its distribution is no longer being sent under a MU_ID. One that a
        // task had already taken off the transmission list to discard or
        // report it (and then died before the purge) may have no control
        // block left: reading it would stop every task of the node, at
        // every reset after.
        const bool disposed = (e.disposition == static_cast<uint16_t>(MU_DISPOSITION::PURGED) ||
                               e.disposition == static_cast<uint16_t>(MU_DISPOSITION::REPORTED)) &&
                              e.tx_index < 0;
        if (e.sl_entry_id != TC_NO_ELEMENT && !disposed) {
            c->sl_entry_len = TC_SL_ENTRY_BUFFER_SIZE;
            tu_sl_getelt(c, c->seq_queue, c->sl_entry_buf, &c->sl_entry_len, e.sl_entry_id, c->cur_sl_key);
            c->cur_sl_id = e.sl_entry_id;
            ds_control_block* cb = tc_sl_cb(c);
            cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::FREE);
            cb->entry_mu_id = 0;
            cb->muid_record_id = TC_NO_ELEMENT;
            tu_sl_update(c, c->seq_queue, c->sl_entry_buf, c->sl_entry_len, c->cur_sl_id);
            c->cur_sl_id = TC_NO_ELEMENT;
            c->sl_entry_len = 0;
        }

        tu_muid_purge(c, c->conn, c->dir, c->table_sema, 1, e.mu_id, index);
        // The distribution is new work again and gets a new MU_ID.
        if (e.tx_index >= 0) tc_tx_renew_held(c, c->conn, e.tx_index, kFunction, kModule);
    }
    tc_sema_give(c, c->table_sema, kFunction, kModule);
}

// Queues the unit in cmu_buffer for the next send: false when the pool is
// full (the queue has logged it).
bool queue_unit(tws* c) {
    return tu_cmuq_write(c, c->conn, c->dir, c->table_sema, 0, c->cmu_length, c->cmu_buffer, TC_NO_ENTRY) ==
           TC_STEP_DONE;
}

// Step 5.2: sends the queued units in order, each removed once tried.
// TC_NO_INPUT to go on receiving, else the routine's result.
TC_EVENT send_queue(ts_tws* ws) {
    tws* c = ts_common(ws);
    TC_EVENT sent = TC_CONV_OK;
    while (sent == TC_CONV_OK &&
           tu_cmuq_read(c, c->conn, c->dir, c->table_sema, &c->data_length, c->data_buffer, &c->cmuq_index) ==
               TC_STEP_DONE) {
        sent = tu_send_conv_mgr(&ws->conv, TC_SEND);
        tu_cmuq_remove(c, c->conn, c->dir, c->table_sema, 0, c->cmuq_index);
        c->cmuq_index = TC_NO_ENTRY;
    }
    switch (sent) {
    case TC_CONV_OK:
    case TC_PARTNER_ERROR: return TC_NO_INPUT;
    case TC_CONV_FAILED: return TC_END_FAILED;
    case TC_PROTOCOL_ERROR: return TC_END_ABEND;
    default: TU_FATAL(c, kFunction, kModule);
    }
}

// The next unit; the partner's error signals are passed over.
TC_EVENT receive(ts_tws* ws) {
    TC_EVENT r;
    do {
        r = tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE);
    } while (r == TC_PARTNER_ERROR);
    return r;
}

// A CRMU during the exchange names a MU_ID that the partner still holds:
// it gets a PRMU unless neither side holds it. False when the queue is full.
bool answer_crmu(ts_tws* ws) {
    tws* c = ts_common(ws);
    if (c->mu_id == 0) return true;   // a quiescing partner's report
    tc_muid_entry image;
    tu_muid_inspect(c, c->conn, c->dir, c->table_sema, c->mu_id, TC_NO_ENTRY, &image);
    if (image.state == static_cast<uint16_t>(MUID_STATE::PURGED)) {
        co_log2(c, TS_MSG_RESYNCH_CRMU_PURGED, 0, 0, nullptr, "%s|%hu|%ld", conn_name(c), ws->ts.crmu_state,
                c->mu_id);
    } else {
        co_log2(c, TS_MSG_RESYNCH_CRMU_UNASSIGNED, 0, 0, nullptr, "%s|%hu|%ld", conn_name(c), ws->ts.crmu_state,
                c->mu_id);
        if (ws->ts.crmu_state == static_cast<uint16_t>(MUID_STATE::PURGED)) return true;
    }
    ts_build_prmu(ws, c->mu_id);
    return queue_unit(c);
}

// A REMU during the exchange is only logged, once its condition report is
// in. TC_NO_INPUT to go on receiving, else the routine's result.
TC_EVENT take_remu(ts_tws* ws) {
    tws* c = ts_common(ws);
    const int32_t mu_id = c->mu_id;
    TC_EVENT r;
    uint16_t parsed = TC_SNACR_PENDING;
    do {
        r = tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE);
        if (r == TC_CONV_OK) parsed = ts_parse_snacr(ws);
    } while (r == TC_CONV_OK && parsed == TC_SNACR_PENDING);
    switch (r) {
    case TC_CONV_FAILED:
    case TC_PARTNER_DEALLOC: return TC_END_FAILED;
    case TC_PROTOCOL_ERROR:
    case TC_TURN_AROUND: return TC_END_ABEND;
    case TC_PARTNER_ERROR: return TC_NO_INPUT;
    case TC_CONV_OK:
        if (parsed == TC_SNACR_PARSED) {
            co_log2(c, TS_MSG_RESYNCH_REMU, 0, 0, nullptr, "%s|%04.4hx|%04.4hx|%ld", conn_name(c),
                    static_cast<uint16_t>(c->sense_code >> 16), static_cast<uint16_t>(c->sense_code & 0xFFFF), mu_id);
            return TC_NO_INPUT;
        }
        co_log2(c, TS_MSG_INCOMPLETE, 0, 0, nullptr, "%s|%s", conn_name(c), "CMU");
        return TC_END_ABEND;
    default: TU_FATAL(c, kFunction, kModule);
    }
}

// Step 5.3 and 5.4: the partner's answers up to its turn-around.
// TC_NO_INPUT when the cycle ended (*acknowledged tells whether the reset
// was), else the routine's result.
TC_EVENT receive_answers(ts_tws* ws, const reset_stamp& stamp, bool* acknowledged) {
    tws* c = ts_common(ws);
    TC_EVENT r;
    while ((r = receive(ws)) == TC_CONV_OK) {
        switch (ts_parse_cmu(ws)) {
        case TC_GOT_CRMU:
            if (!answer_crmu(ws)) return TC_END_ABEND;
            break;
        case TC_GOT_REMU: {
            const TC_EVENT end = take_remu(ws);
            if (end != TC_NO_INPUT) return end;
            break;
        }
        case TC_GOT_RAMU: {
            tc_date_time answered{};
            static_assert(sizeof answered <= sizeof ws->ts.ramu_reset_time);
            std::memcpy(&answered, ws->ts.ramu_reset_time, sizeof answered);
            if (c->mu_id == 1 && tu_comp_time(c, &answered, &stamp.time) == 0) {
                tu_muid_reset(c, c->conn, c->dir, c->table_sema, 1, nullptr);
                *acknowledged = true;
            } else {
                co_log2(c, TS_MSG_RESYNCH_RAMU_MISMATCH, 0, 0, nullptr, "%s", conn_name(c));
            }
            break;
        }
        default: return TC_END_ABEND;
        }
    }
    switch (r) {
    case TC_TURN_AROUND: return TC_NO_INPUT;
    case TC_CONV_FAILED:
    case TC_PARTNER_DEALLOC: return TC_END_FAILED;
    case TC_PROTOCOL_ERROR: return TC_END_ABEND;
    default: TU_FATAL(c, kFunction, kModule);
    }
}

// Step 5: cycles of reset request and answers until the partner
// acknowledges our latest request.
TC_EVENT exchange(ts_tws* ws) {
    tws* c = ts_common(ws);
    bool acknowledged = false;
    while (!acknowledged) {
        reset_stamp stamp;
        take_stamp(c, stamp);
        tu_muid_reset(c, c->conn, c->dir, c->table_sema, 0, stamp.bytes);
        ts_build_rrmu(ws, 1, &stamp.time);
        if (!queue_unit(c)) return TC_END_ABEND;
        TC_EVENT end = send_queue(ws);
        if (end != TC_NO_INPUT) return end;
        end = receive_answers(ws, stamp, &acknowledged);
        if (end != TC_NO_INPUT) return end;
    }
    return TC_RESYNCH_DONE;
}

}  // namespace

TC_EVENT ts_mu_id_resynch(ts_tws* ws) {
    tc_scope fn(ws, kFunction);
    tws* c = ts_common(ws);
    if (!claim(c)) return fn.ret(TC_END_NORMAL);
    claim_guard claimed(c);

    wait_for_others(c);

    co_log2(c, TS_MSG_RESYNCH_PURGE_STARTS, 0, 0, nullptr, "%s", conn_name(c));
    reset_stamp first;
    take_stamp(c, first);
    tu_muid_reset(c, c->conn, c->dir, c->table_sema, 0, first.bytes);
    tu_cmuq_purge(c, c->conn, c->dir, c->table_sema);
    purge_all(c);

    const TC_EVENT result = exchange(ws);
    if (result == TC_RESYNCH_DONE) co_log2(c, TS_MSG_RESYNCH_DONE, 0, 0, nullptr, "%s", conn_name(c));
    return fn.ret(result);
}
