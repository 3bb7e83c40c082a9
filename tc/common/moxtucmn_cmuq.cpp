// Control-message-unit queues: write, read, release, remove and purge on the
// (connection, direction) queues of MOXTCCQS.
//
// The heads, entries and MU_ID links are guarded by the direction's table
// semaphore, the pool by MOXNGFRS inside it. Every index, count and length
// read from the segment is checked before it is followed or used: a broken
// one is a fatal internal error, never a write into someone else's memory.
#include <cstring>

#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"

namespace {

constexpr char kModule[] = "moxtucmn";

tc_cmuq_head& queue_head(tws* ws, uint16_t conn, uint16_t dir, const char* fn) {
    if (conn >= TC_MAX_CONNECTIONS || dir >= TC_DIRECTIONS) tu_fatal(ws, fn, kModule, __LINE__);
    return ws->cmuq_seg->head[conn][dir];
}

// A queue entry that a link or the caller names: it must be in use.
tc_cmuq_entry* queued_entry(tws* ws, int32_t index, const char* fn) {
    tc_cmuq_entry* e = tc_cmuq_at(ws, index, fn, kModule);
    if (e->in_use == 0) tu_fatal(ws, fn, kModule, __LINE__);
    return e;
}

void take_sema(tws* ws, co_sema_handle sema, uint16_t held, const char* fn) {
    if (held == 0) tc_sema_take(ws, sema, fn, kModule);
}

void give_sema(tws* ws, co_sema_handle sema, uint16_t held, const char* fn) {
    if (held == 0) tc_sema_give(ws, sema, fn, kModule);
}

}  // namespace

TC_EVENT tu_cmuq_write(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t held, uint16_t length,
                       const uint8_t* unit, int32_t muid_index) {
    tc_scope fn(ws, "tu_cmuq_write");
    if (length > TC_CMU_MAX || (length > 0 && unit == nullptr) || muid_index < TC_NO_ENTRY)
        tu_fatal(ws, fn, kModule, __LINE__);
    tc_cmuq_head& head = queue_head(ws, conn, dir, fn);

    take_sema(ws, sema, held, fn);
    tc_muid_entry* mu = nullptr;
    if (muid_index >= 0) {
        mu = tc_muid_at(ws, muid_index, fn, kModule);
        if (mu->in_use == 0) tu_fatal(ws, fn, kModule, __LINE__);
    }
    // Refused before the pool entry is taken, so that a refusal leaves no
    // entry behind.
    if (head.count == UINT16_MAX || head.unread == UINT16_MAX) tu_fatal(ws, fn, kModule, __LINE__);
    int32_t index = tc_pool_take(ws, ws->cmuq_seg->pool, tc_cmuq_at, fn, kModule);
    TC_EVENT result = TC_STEP_DONE;
    if (index < 0) {
        co_log2(ws, TC_MSG_CMUQ_FULL, 0, 0, nullptr, "%s|%hu", tc_conn_name(ws, conn), dir);
        result = TC_STEP_FAILED;
    } else {
        tc_trace(ws, TC_TRC_STATE, fn, "Adding CMU queue entry : conn %hu dir %hu index %ld", conn, dir, index);
        tc_cmuq_entry* e = tc_cmuq_at(ws, index, fn, kModule);
        e->read = 0;
        e->length = length;
        std::memset(e->cmu, 0, sizeof e->cmu);
        if (length > 0) std::memcpy(e->cmu, unit, length);
        if (mu != nullptr) {
            // A MU_ID keeps one queued unit: an older one stays queued unlinked.
            if (mu->cmuq_index >= 0) tc_cmuq_at(ws, mu->cmuq_index, fn, kModule)->muid_index = TC_NO_ENTRY;
            mu->cmuq_index = index;
            e->muid_index = muid_index;
        } else {
            e->muid_index = TC_NO_ENTRY;
        }
        tc_list_append(head.first, head.last, tc_cmuq_at, ws, index, &tc_cmuq_entry::next, &tc_cmuq_entry::prev,
                       fn, kModule);
        ++head.count;
        ++head.unread;
    }
    give_sema(ws, sema, held, fn);
    return fn.ret(result);
}

TC_EVENT tu_cmuq_read(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t* length, uint8_t* buffer,
                      int32_t* index) {
    tc_scope fn(ws, "tu_cmuq_read");
    tc_cmuq_head& head = queue_head(ws, conn, dir, fn);
    TC_EVENT result = TC_NOTHING;

    tc_sema_take(ws, sema, fn, kModule);
    if (head.unread != 0) {
        --head.unread;
        // A damaged chain could loop: no queue holds more entries than the pool.
        int32_t found = TC_NO_ENTRY;
        uint32_t steps = 0;
        for (int32_t i = head.first; i >= 0 && found < 0; ++steps) {
            if (steps >= ws->cmuq_seg->pool.pool_max) tu_fatal(ws, fn, kModule, __LINE__);
            tc_cmuq_entry* e = queued_entry(ws, i, fn);
            if (e->read == 0) found = i;
            else i = e->next;
        }
        if (found < 0) tu_fatal(ws, fn, kModule, __LINE__);
        tc_cmuq_entry* e = tc_cmuq_at(ws, found, fn, kModule);
        if (e->length > TC_CMU_MAX) tu_fatal(ws, fn, kModule, __LINE__);
        e->read = 1;
        *length = e->length;
        std::memcpy(buffer, e->cmu, e->length);
        *index = found;
        tc_trace(ws, TC_TRC_STATE, fn, "Read CMU queue entry : conn %hu dir %hu index %ld", conn, dir, found);
        result = TC_STEP_DONE;
    }
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(result);
}

TC_EVENT tu_cmuq_release(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t index) {
    tc_scope fn(ws, "tu_cmuq_release");
    if (index < 0) tu_fatal(ws, fn, kModule, __LINE__);
    tc_cmuq_head& head = queue_head(ws, conn, dir, fn);
    tc_trace(ws, TC_TRC_STATE, fn, "Releasing CMU queue entry : conn %hu dir %hu index %ld", conn, dir, index);

    tc_sema_take(ws, sema, fn, kModule);
    tc_cmuq_entry* e = queued_entry(ws, index, fn);
    if (e->read == 0 || head.unread >= head.count) tu_fatal(ws, fn, kModule, __LINE__);
    e->read = 0;
    ++head.unread;
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(TC_STEP_DONE);
}

TC_EVENT tu_cmuq_remove(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t held, int32_t index) {
    tc_scope fn(ws, "tu_cmuq_remove");
    if (index < 0) tu_fatal(ws, fn, kModule, __LINE__);
    tc_cmuq_head& head = queue_head(ws, conn, dir, fn);
    tc_trace(ws, TC_TRC_STATE, fn, "Removing CMU queue entry : conn %hu dir %hu index %ld", conn, dir, index);

    take_sema(ws, sema, held, fn);
    tc_cmuq_entry* e = queued_entry(ws, index, fn);
    // An entry without a predecessor must be this queue's head, one without a
    // successor its tail: anything else would unlink it from the wrong queue.
    if ((e->prev < 0 && head.first != index) || (e->next < 0 && head.last != index) || head.count == 0)
        tu_fatal(ws, fn, kModule, __LINE__);
    if (e->read == 0 && head.unread == 0) tu_fatal(ws, fn, kModule, __LINE__);

    if (e->muid_index >= 0) {
        tc_muid_entry* mu = tc_muid_at(ws, e->muid_index, fn, kModule);
        if (mu->in_use == 0 || mu->cmuq_index != index) tu_fatal(ws, fn, kModule, __LINE__);
        mu->cmuq_index = TC_NO_ENTRY;
        if (mu->timer_start != 0) tu_muid_timer(ws, conn, dir, e->muid_index);
        e->muid_index = TC_NO_ENTRY;
    }
    tc_list_unlink(head.first, head.last, tc_cmuq_at, ws, index, &tc_cmuq_entry::next, &tc_cmuq_entry::prev, fn,
                   kModule);
    --head.count;
    if (e->read == 0) --head.unread;
    tc_pool_give(ws, ws->cmuq_seg->pool, tc_cmuq_at, index, fn, kModule);
    give_sema(ws, sema, held, fn);
    return fn.ret(TC_STEP_DONE);
}

TC_EVENT tu_cmuq_purge(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema) {
    tc_scope fn(ws, "tu_cmuq_purge");
    tc_cmuq_head& head = queue_head(ws, conn, dir, fn);
    tc_trace(ws, TC_TRC_STATE, fn, "Purging CMU queue : conn %hu dir %hu", conn, dir);

    tc_sema_take(ws, sema, fn, kModule);
    for (uint32_t removed = 0; head.last >= 0; ++removed) {
        if (removed >= ws->cmuq_seg->pool.pool_max) tu_fatal(ws, fn, kModule, __LINE__);
        tu_cmuq_remove(ws, conn, dir, sema, 1, head.last);
    }
    if (head.first != TC_NO_ENTRY || head.count != 0 || head.unread != 0) tu_fatal(ws, fn, kModule, __LINE__);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(TC_STEP_DONE);
}
