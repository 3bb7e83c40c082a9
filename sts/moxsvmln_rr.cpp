// The STS task's request handling: choice of the next request, reading a
// request record into the RB buffer, completion, finding a moved entry again
// and throwing expired requests away.
#include <cstring>

#include "sts/moxsvmln.h"
#include "zel_cursor.h"

namespace {

// A chain walk never takes more steps than there are work ids, so a broken
// chain cannot hold the task for ever.
constexpr uint32_t kMaxWalk = 0xFFFF;

uint8_t* record_of(sts_tws* ws) { return ws->rb_buffer + RB_SEND_HEADER_SIZE; }

void log_correl(sts_tws* ws, uint32_t msg) { co_log2(ws, msg, 0, CO_LOG_CORREL, &co_header(ws)->correl, ""); }

// Reads the record `record_id` behind the send header; a buffer too small is
// replaced by a larger one first. The old buffer stays when no larger one can
// be had, so that the task never reads into a missing buffer.
uint16_t read_record(sts_tws* ws, uint16_t record_id, uint16_t* result) {
    uint8_t key[8];
    uint32_t length = ws->rb_buffer_size - RB_SEND_HEADER_SIZE;
    uint16_t rc = co_getelt_secq(ws, ws->schedule_q, record_of(ws), &length, record_id, key);
    ws->needed_size = length + RB_SEND_HEADER_SIZE;
    if (rc == CO_SECQ_TOO_SMALL) {
        auto* larger = static_cast<uint8_t*>(co_malloc(ws, ws->needed_size, 1, STS_RB_TAG));
        if (!larger) {
            *result = STS_NO_MEMORY;
            return rc;
        }
        co_free_int(ws, ws->rb_buffer, "sts_get_rr");
        ws->rb_buffer = larger;
        ws->rb_buffer_size = ws->needed_size;
        length = ws->rb_buffer_size - RB_SEND_HEADER_SIZE;
        rc = co_getelt_secq(ws, ws->schedule_q, record_of(ws), &length, record_id, key);
        ws->needed_size = length + RB_SEND_HEADER_SIZE;
    }
    ws->record_length = rc == 0 ? length : 0;
    return rc;
}

// Reads an expired request and completes it with status 4 (one set aside
// as failed by the read is done with as well). A lock lost by the read is
// logged here (the completion logs its own).
uint16_t throw_away(sts_tws* ws, const sw_conn_id* id, uint16_t* work_id) {
    uint16_t r = sts_get_rr(ws, id, work_id);
    if (r == STS_LOCK_LOST) co_log2(ws, STS_MSG_NO_SW, 0, 0, nullptr, "");
    if (r == STS_DONE) r = sts_complete_rr(ws, id, work_id, RR_EXPIRED);
    return r == STS_SET_ASIDE ? STS_DONE : r;
}

}  // namespace

bool sts_fill_send_header(uint8_t* header, const uint8_t* rb_handle, uint32_t record_length) {
    const uint32_t total = record_length + RB_SEND_HEADER_SIZE;
    if (total > 0xFFFF) return false;
    sts_set_u16(header + RB_OFF_CODE, RB_REQ_SEND);
    sts_set_u16(header + RB_OFF_LENGTH, static_cast<uint16_t>(total));
    std::memcpy(header + RB_OFF_HANDLE, rb_handle, RB_HANDLE_SIZE);
    header[RB_OFF_FLAG] = 0;
    sts_set_u16(header + RB_SEND_OFF_28, 1);
    return true;
}

static_assert(RR_OFF_DATA == SW_RECORD_DATA && RR_OFF_DATA_LENGTH == SW_RECORD_DATA_LENGTH);

bool sts_record_usable(const uint8_t* record, uint32_t length) {
    return length >= sw_record_size_needed(record, length);
}

uint16_t sts_what_rr_next(sts_tws* ws, const sw_conn_id* id, uint16_t* work_id) {
    sts_scope fn(ws, "sts_what_rr_next");
    *work_id = SW_NONE;
    const uint32_t timer = co_start_timer(ws, ws->sts_total_delay);
    sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, id);
    if (!q) {
        sts_trace(ws, fn, "Queue no longer exists - quit");
        return fn.ret(STS_DONE);
    }
    if (q->flags & SW_Q_HELD) {
        sts_trace(ws, fn, "The connection is held or deconfigured - quit");
        return fn.ret(STS_DONE);
    }
    if (q->current_work != SW_NONE) {
        sts_trace(ws, fn, "Return existing current entry");
        *work_id = q->current_work;
        return fn.ret(STS_DONE);
    }
    for (;;) {
        sts_trace(ws, fn, "Read the next piece of work off the MAX, HIGH or LOW chains");
        uint16_t w = sw_geth_q(ws, &ws->sw, id);
        if (w == SW_NONE) {
            if (ws->sts_no_loop && !co_test_timer(ws, timer)) {
                sts_unlock(ws);
                co_delay(ws, ws->sts_loop_delay);
                if (sw_lock(ws, &ws->sw) != SW_OK) {
                    co_log2(ws, STS_MSG_NO_SW, 0, 0, nullptr, "");
                    return fn.ret(STS_LOCK_LOST);
                }
                continue;
            }
            sts_trace(ws, fn, "No work - quit");
            return fn.ret(STS_DONE);
        }
        const sw_work_entry* e = sw_get_ptr(ws, &ws->sw, 0, w);
        if (e && sw_in_exec_wnd(ws, &e->window, 0) == SW_WND_PASSED) {
            sts_trace(ws, fn, "This request has expired - throw it away");
            const uint16_t r = throw_away(ws, id, &w);
            if (r == STS_DONE) continue;
            // No work to send now, but the failure is handed on: a record
            // that cannot be read is no sign of an idle connection.
            return fn.ret(r);
        }
        sts_trace(ws, fn, "Item of work found - quit");
        *work_id = w;
        return fn.ret(STS_DONE);
    }
}

uint16_t sts_get_rr(sts_tws* ws, const sw_conn_id* id, uint16_t* work_id) {
    sts_scope fn(ws, "sts_get_rr");
    const sw_work_entry* e = sw_get_ptr(ws, &ws->sw, 0, *work_id);
    if (!e) sts_fatal(ws, fn, __LINE__);
    const uint16_t record_id = e->recptr;
    sts_trace(ws, fn, "Unlock SW shared memory before locking disk");
    sts_unlock(ws);

    uint16_t result = STS_DONE;
    const uint16_t rc = read_record(ws, record_id, &result);
    if (result == STS_DONE) {
        uint8_t* record = record_of(ws);
        if (rc != 0 || !sts_fill_send_header(ws->rb_buffer, ws->rb_handle, ws->record_length)) {
            sts_trace(ws, fn, "Failed to read the queue entry from disk");
            co_log2(ws, STS_MSG_UNREADABLE, 0, 0, nullptr, "%s", id->name);
            result = STS_UNREADABLE;
        } else if (!sts_record_usable(record, ws->record_length)) {
            // Read again it would be just as short: it must not hold up the
            // requests behind it.
            sts_trace(ws, fn, "The record is too short for its fields - set it aside");
            co_log2(ws, STS_MSG_SET_ASIDE, 0, 0, nullptr, "%s|%u|%u", id->name, ws->record_length,
                    sw_record_size_needed(record, ws->record_length));
            result = STS_SET_ASIDE;
        } else {
            // Fails only without a workspace.
            (void)co_reg_correl(ws, record + RR_OFF_CORRELATOR, record + RR_OFF_CORREL_ITEM, record + RR_OFF_DATA,
                          sts_get_u16(record + RR_OFF_DATA_LENGTH), 0);
            sts_set_u16(record + RR_OFF_STATUS, RR_SENDING);
            // The mark only says the record was read; one not marked is read
            // again, as after a stop before this point.
            (void)co_update_secq(ws, ws->schedule_q, record, ws->record_length, record_id);
        }
    }
    if (sw_lock(ws, &ws->sw) != SW_OK) return fn.ret(STS_LOCK_LOST);
    if (result != STS_DONE && result != STS_SET_ASIDE) return fn.ret(result);
    sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, id);
    if (!q) return fn.ret(STS_QUEUE_GONE);
    if (!sts_chk_workid(ws, q, work_id, record_id)) sts_fatal(ws, fn, __LINE__);
    if (result == STS_SET_ASIDE) {
        const uint16_t done = sts_complete_rr(ws, id, work_id, RR_FAILED);
        return fn.ret(done == STS_DONE ? STS_SET_ASIDE : done);
    }
    sw_get_ptr(ws, &ws->sw, 0, *work_id)->flags |= SW_E_READ;
    log_correl(ws, STS_MSG_READ);
    return fn.ret(STS_DONE);
}

uint16_t sts_complete_rr(sts_tws* ws, const sw_conn_id* id, uint16_t* work_id, uint16_t status) {
    sts_scope fn(ws, "sts_complete_rr");
    const sw_work_entry* e = sw_get_ptr(ws, &ws->sw, 0, *work_id);
    if (!e) sts_fatal(ws, fn, __LINE__);
    const uint16_t record_id = e->recptr;
    sts_trace(ws, fn, "Update the status to %u", status);
    uint8_t* record = record_of(ws);
    // A failed record registered no correlation of its own and has said why.
    if (status != RR_FAILED) log_correl(ws, status == RR_SENT ? STS_MSG_SENT : STS_MSG_COMPLETED);
    sts_unlock(ws);
    // Written back with the length it was read with: no more, no less. A
    // record too short to hold the status keeps what it holds.
    if (ws->record_length >= RR_OFF_STATUS + 2) {
        sts_set_u16(record + RR_OFF_STATUS, status);
        if (co_update_secq(ws, ws->schedule_q, record, ws->record_length, record_id) != 0)
            sts_fatal(ws, fn, __LINE__);
    }
    if (sw_lock(ws, &ws->sw) != SW_OK) {
        sts_trace(ws, fn, "Failed to lock SW Shared Memory - quit");
        co_log2(ws, STS_MSG_NO_SW, 0, 0, nullptr, "");
        return fn.ret(STS_LOCK_LOST);
    }
    sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, id);
    if (!q) return fn.ret(STS_QUEUE_GONE);
    if (!sts_chk_workid(ws, q, work_id, record_id)) {
        sts_trace(ws, fn, "work_id not found ... quitting");
        return fn.ret(STS_DONE);
    }
    sw_get_ptr(ws, &ws->sw, 0, *work_id)->flags |= status == RR_SENT ? SW_E_SENT : SW_E_DONE;
    // A chain that refuses the move is broken; going on would offer the same
    // entry again and again.
    if (sw_unlnk_q_entry(ws, &ws->sw, *work_id) != SW_OK ||
        sw_add_to_tail(ws, &ws->sw, &ws->sw.header->completed, *work_id) != SW_OK)
        sts_fatal(ws, fn, __LINE__);
    // A request whose send was refused stays its queue's current request;
    // thrown away as expired meanwhile, it must not be taken up again.
    if (q->current_work == *work_id) q->current_work = SW_NONE;
    return fn.ret(STS_DONE);
}

uint16_t sts_chk_workid(sts_tws* ws, sw_conn_queue* q, uint16_t* work_id, uint16_t record_id) {
    sts_scope fn(ws, "sts_chk_workid");
    const sw_work_entry* e = sw_get_ptr(ws, &ws->sw, 0, *work_id);
    if (record_id != 0 && e && e->recptr == record_id) {
        sts_trace(ws, fn, "SW memory not shuffled");
        return fn.ret(uint16_t{1});
    }
    sts_trace(ws, fn, "SW memory shuffled ... looking for recid %hu", record_id);
    for (const sw_chain_head& chain : q->chain) {
        uint16_t w = sw_get_head(ws, &ws->sw, &chain);
        for (uint32_t n = 0; w != SW_NONE && n < kMaxWalk; ++n) {
            const sw_work_entry* found = sw_get_ptr(ws, &ws->sw, 0, w);
            if (found && found->recptr == record_id) {
                sts_trace(ws, fn, "Entry found!  Old id was %u new is %u", *work_id, w);
                *work_id = w;
                return fn.ret(uint16_t{1});
            }
            w = sw_get_next(ws, &ws->sw, &chain, w);
        }
    }
    sts_trace(ws, fn, "Unit of Work %u not found", *work_id);
    return fn.ret(uint16_t{0});
}

uint16_t sts_chk_expired(sts_tws* ws, const sw_conn_id* id) {
    sts_scope fn(ws, "sts_chk_expired");
    uint32_t steps = 0;
    for (int k = 0; k < 3; ++k) {
        // The queue and the chain are looked up again after every completion
        // (the lock was free meanwhile), and the chain is walked again from
        // its head: the entries already thrown away have left it.
        bool restart = true;
        while (restart) {
            restart = false;
            sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, id);
            if (!q) {
                sts_trace(ws, fn, "Queue no longer exists - quit");
                return fn.ret(STS_DONE);
            }
            const sw_chain_head* chain = &q->chain[k];
            uint16_t w = sw_get_head(ws, &ws->sw, chain);
            while (w != SW_NONE && ++steps < kMaxWalk) {
                const uint16_t next = sw_get_next(ws, &ws->sw, chain, w);
                const sw_work_entry* e = sw_get_ptr(ws, &ws->sw, 0, w);
                if (e && sw_in_exec_wnd(ws, &e->window, 0) == SW_WND_PASSED) {
                    sts_trace(ws, fn, "This request has expired - throw it away");
                    const uint16_t r = throw_away(ws, id, &w);
                    if (r != STS_DONE) {
                        sts_trace(ws, fn, "Shared memory has disappeared - quit");
                        // The caller must know when the lock is gone.
                        return fn.ret(r == STS_LOCK_LOST ? STS_LOCK_LOST : STS_DONE);
                    }
                    restart = true;
                    break;
                }
                w = next;
            }
        }
    }
    return fn.ret(STS_DONE);
}
