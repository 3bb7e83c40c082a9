// The small services of every transmission task: free tokens, the end of all
// transmission tasks, the shutdown check, date-time comparison, connection
// lookup, and the fatal internal error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tc/common/moxtucm2_services.h"
#include "zel_cause.h"

namespace {
// Passed as the module name on every fatal-error line and semaphore call made from this file's
// task services; the pool helpers take the caller's module instead.
constexpr char kModule[] = "moxtucm2";
}

// Does not return. std::exit runs no destructors of the callers' local objects, and no semaphore
// is given back here, so a caller checks before it changes shared data.
void tu_fatal(void* ws, const char* function, const char* module, int line) {
    co_log2(ws, TC_MSG_FATAL, 0, 0, nullptr, "%s|%s|%d", function, module, line);
    std::exit(0);
}

// A failed request names the calling function and module, but the line number logged is the one in
// this helper.
void tc_sema_take(tws* ws, co_sema_handle sema, const char* function, const char* module) {
    if (co_req_sema4(ws, sema, 0) != 0) tu_fatal(ws, function, module, __LINE__);
}

void tc_sema_give(tws* ws, co_sema_handle sema, const char* function, const char* module) {
    if (co_clear_sema4(ws, sema) != 0) tu_fatal(ws, function, module, __LINE__);
}

// The reference points into the shared control segment, so a value read through it later shows
// what other tasks changed meanwhile. The segment must be attached before the call.
tc_connection_entry& tc_conn_entry(tws* ws, uint16_t conn, const char* function, const char* module) {
    if (conn >= TC_MAX_CONNECTIONS) tu_fatal(ws, function, module, __LINE__);
    return ws->ctl->conn[conn];
}

// Also usable before the control segment is attached: the answer is then the static empty name,
// which outlives the call.
const char (&tc_conn_name(tws* ws, uint16_t conn))[16] {
    static const char none[16] = {};
    if (!ws->ctl || conn >= TC_MAX_CONNECTIONS) return none;
    return ws->ctl->conn[conn].name;
}

// Valid indexes run from 0 to pool_max - 1, so the end mark TC_NO_ENTRY is fatal here; callers
// test for the end of a chain first.
tc_tx_entry* tc_tx_at(tws* ws, int32_t index, const char* function, const char* module) {
    if (index < 0 || index >= ws->txlist->pool.pool_max) tu_fatal(ws, function, module, __LINE__);
    return tc_tx_entry_at(ws->txlist, index);
}

uint16_t tc_mapped_entries(tws* ws, const void* segment, uint32_t head_size, uint32_t entry_size) {
    const uint32_t size = co_shmsize(ws, segment);
    // Without this test the unsigned subtraction below would wrap and give a huge count.
    if (size < head_size) return 0;
    // A partial entry at the end is not counted: 250 bytes with a head of 100 and entries of 40
    // give 150 / 40 = 3.
    const uint32_t n = (size - head_size) / entry_size;
    return static_cast<uint16_t>(n > UINT16_MAX ? UINT16_MAX : n);
}

// Takes no semaphore: the caller keeps other tasks away while the lists are rebuilt. With a
// pool_max of 3 the free chain becomes 0, 1, 2.
void tc_txlist_clear(tc_txlist_segment* seg, uint16_t pool_max) {
    for (tc_tx_conn_lists& lists : seg->conn) {
        for (tc_tx_prty_queue& q : lists.prty) q = {TC_NO_ENTRY, TC_NO_ENTRY, 0, 0};
        lists.timer_head = lists.timer_tail = TC_NO_ENTRY;
    }
    tc_pool_reset(seg->pool, tc_tx_entry_at(seg, 0), pool_max);
}

void tc_cmuq_clear(tc_cmuq_segment* seg, uint16_t pool_max) {
    for (auto& per_conn : seg->head)
        for (tc_cmuq_head& h : per_conn) h = {TC_NO_ENTRY, TC_NO_ENTRY, 0, 0};
    tc_pool_reset(seg->pool, tc_cmuq_entry_at(seg, 0), pool_max);
}

tc_muid_entry* tc_muid_at(tws* ws, int32_t index, const char* function, const char* module) {
    if (index < 0 || index >= ws->muid_seg->pool.pool_max) tu_fatal(ws, function, module, __LINE__);
    return tc_muid_entry_at(ws->muid_seg, index);
}

tc_cmuq_entry* tc_cmuq_at(tws* ws, int32_t index, const char* function, const char* module) {
    if (index < 0 || index >= ws->cmuq_seg->pool.pool_max) tu_fatal(ws, function, module, __LINE__);
    return tc_cmuq_entry_at(ws->cmuq_seg, index);
}

// Tries each slot at most once, from the lowest up, and returns 0 with ws->token_slot set, or
// TC_NO_FREE_TOKEN. The semaphore is given back between attempts, but the search goes on behind
// the slot that failed.
uint16_t tu_get_free_q(tws* ws) {
    tc_scope fn(ws, "tu_get_free_q");
    uint32_t candidate = 0;
    bool claimed = false;
    while (candidate < TC_TOKEN_SLOTS && !claimed) {
        // One hold covers finding the slot, opening its queue and marking it, so two tasks cannot
        // claim the same slot.
        tc_sema_take(ws, ws->sss_sema, fn, kModule);
        while (candidate < TC_TOKEN_SLOTS && ws->ctl->token[candidate].in_use != 0) ++candidate;
        if (candidate < TC_TOKEN_SLOTS) {
            char name[16];
            // The slot number is padded to three digits: slot 7 gives the prefix followed by 007.
            std::snprintf(name, sizeof name, "%s%3.3u", TC_TOKEN_PREFIX, candidate);
            if (co_open_token_q(ws, name) == 0) {
                ws->ctl->token[candidate].in_use = 1;
                ws->ctl->token[candidate].conn = ws->conn;
                ws->token_slot = static_cast<uint16_t>(candidate);
                claimed = true;
            }
            // Moves past the slot just tried; after a failed open the next pass would otherwise
            // pick it again.
            ++candidate;
            tc_trace(ws, TC_TRC_STATE, fn, "loop after failure of co_open_token_q = %d", candidate);
        }
        tc_sema_give(ws, ws->sss_sema, fn, kModule);
    }
    return fn.ret(static_cast<uint16_t>(claimed ? 0 : TC_NO_FREE_TOKEN));
}

uint16_t tu_rel_free_q(tws* ws) {
    tc_scope fn(ws, "tu_rel_free_q");
    tc_sema_take(ws, ws->sss_sema, fn, kModule);
    // The range is tested first, so a slot number outside the table is never used as an index.
    if (ws->token_slot >= TC_TOKEN_SLOTS || ws->ctl->token[ws->token_slot].in_use == 0)
        tu_fatal(ws, fn, kModule, __LINE__);
    ws->ctl->token[ws->token_slot].in_use = 0;
    tc_sema_give(ws, ws->sss_sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

void tu_shutdown(tws* ws) {
    tc_scope fn(ws, "tu_shutdown");
    // A program paused inside its records transaction (Ctrl-Z, a debugger)
    // is no fault of the node: the step fails as on a lost conversation,
    // what the task held is recovered after it as after any end, and the
    // partner or the next start takes the work up again.
    if (zelco::records_were_busy()) {
        co_log2(ws, TC_MSG_RECORDS_BUSY, 0, 0, nullptr, "");
        std::exit(TC_EXIT_RECORDS_BUSY);
    }
    // The catalogue's text says how to resume the node; the failure's cause
    // follows it, as on every error line.
    co_log2(ws, TC_MSG_SHUTDOWN, 0, 0, nullptr, "");
    // A task that fails before it has attached the control segment has no flag to set and ends
    // alone.
    if (ws->ctl) tc_set_shutdown(ws->ctl, 1);
    std::exit(0);
}

// Returns only while the flag is clear or no control segment is attached; otherwise the task ends
// here, with nothing given back on the way.
void tu_chk_shutdown(tws* ws) {
    if (ws->ctl && tc_get_shutdown(ws->ctl) != 0) {
        co_log2(ws, TC_MSG_SHUTDOWN_FOUND, 0, 0, nullptr, "");
        std::exit(0);
    }
}

// Negative, zero or positive as a is earlier than, equal to or later than b. Only the sign is an
// order; the size is the difference in the first field that differs. The zone offset is not
// compared.
int16_t tu_comp_time(tws* ws, const tc_date_time* a, const tc_date_time* b) {
    tc_scope fn(ws, "tu_comp_time");
    // The order matters, largest unit first: for 1 March against 28 February of one year the month
    // decides with 3 - 2 = 1, and the day is not looked at.
    const uint16_t tc_date_time::*const compared[] = {&tc_date_time::year,   &tc_date_time::month,
                                                      &tc_date_time::day,    &tc_date_time::hour,
                                                      &tc_date_time::minute, &tc_date_time::second,
                                                      &tc_date_time::hundredths};
    for (const auto field : compared) {
        if (a->*field != b->*field) {
            fn.quit();
            return fn.ret(static_cast<int16_t>(a->*field - b->*field), "return data = %hd");
        }
    }
    return fn.ret(int16_t{0}, "return data = %hd");
}

// Returns 1 when found and 0 when not, unlike the services here whose 0 means success. *conn is
// written only on a match.
uint16_t tu_find_conn(tws* ws, const char name[16], uint16_t* conn) {
    tc_scope fn(ws, "tu_find_conn");
    tc_trace(ws, TC_TRC_STATE, fn, "called to find %16.16s", std::string_view(name, strnlen(name, 16)));
    // The count comes from shared memory, so it is capped at the table's size before it bounds the
    // loop.
    uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t i = 0; i < count; ++i) {
        // All 16 bytes count, those behind a terminating zero too: the caller's name must be
        // padded as the stored one is.
        if (std::memcmp(ws->ctl->conn[i].name, name, 16) == 0) {
            *conn = i;
            tc_trace(ws, TC_TRC_STATE, fn, "match found at  %hu", i);
            return fn.ret(uint16_t{1});
        }
    }
    return fn.ret(uint16_t{0});
}
