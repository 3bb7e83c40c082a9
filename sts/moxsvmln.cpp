// The STS task: start, main loop over connections, RB link start and stop,
// request loop, stop checks and exit callback.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sts/moxsvmln.h"
#include "zel_cursor.h"
#include "zel_node.h"
#include "zel_records.h"
#include "zeldb.h"

namespace {

constexpr char kModule[] = "moxsvmln";
constexpr uint16_t kDefaultLoopDelay = 3000;
constexpr uint16_t kMinLoopDelay = 500;
constexpr int kProductSignal = 2;
constexpr uint16_t kProductTerminating[] = {3, 4};
constexpr char kRbUser[] = "Administrator";
constexpr uint16_t kStartField224 = 4;
constexpr uint32_t kFatalReason = 6;   // as for an abort

void log0(sts_tws* ws, uint32_t msg) { co_log2(ws, msg, 0, 0, nullptr, ""); }

// A folder without the node's records holds no schedule queue: its open
// fails as the start expects, rather than stopping the program as records
// that are there but cannot be used stop it.
bool records_missing() {
    const std::string path = zelco::node_path(zel::RECORDS_FILE);
    struct stat st {};
    // Only ENOENT counts as missing; an empty path or another error returns false and leaves the
    // decision to co_open_secq. lstat does not follow links, so a dangling link counts as present.
    return !path.empty() && lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Compares all 16 bytes, padding included, so two names match only if they are also filled up with
// the same bytes.
bool same_name(const char (&a)[16], const char (&b)[16]) { return std::memcmp(a, b, sizeof a) == 0; }

// The stop block for the open RB link; its result is not looked at.
void send_stop(sts_tws* ws) {
    uint8_t stop[RB_STOP_SIZE] = {};
    zel::byte_writer w(stop, sizeof stop);
    w.put_u16_le(RB_REQ_STOP);
    w.put_u16_le(static_cast<uint16_t>(RB_STOP_SIZE));
    w.put_zeros(RB_OFF_HANDLE - 4);
    w.put_bytes(ws->rb_handle, RB_HANDLE_SIZE);
    (void)rb_api(ws, stop);
}

}  // namespace

// Does not return, which callers rely on: sts_conn_loop uses a pointer right after its null check
// has called this.
void sts_fatal(sts_tws* ws, const char* function, int line) {
    co_log2(ws, STS_MSG_FATAL, 0, 0, nullptr, "%s|%s|%d", function, kModule, line);
    // An abnormal end: without the exit callback's work the task would stay
    // counted as running for ever, and its connection would not be marked.
    sts_exit_proc(ws, kFatalReason);
    std::exit(0);
}

// With perm_conn "2000" and an idle_base of 60 the loop delay is 2000 and the total 45. With an
// idle_base of 2 the total is 1.5 cut to 1, and the loop delay drops to 1000.
void sts_poll_settings(const char* perm_conn, uint32_t idle_base, uint16_t* no_loop, uint16_t* loop_delay,
                       uint16_t* total_delay) {
    *no_loop = 0;
    *loop_delay = 0;
    *total_delay = 0;
    if (!perm_conn) return;
    *no_loop = 1;
    const long long n = std::strtoll(perm_conn, nullptr, 10);
    // Kept within 16 bits rather than cut to them: 65536 must not become a
    // poll delay of 0.
    *loop_delay = n > kMinLoopDelay ? static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n) : kDefaultLoopDelay;
    *total_delay = static_cast<uint16_t>(static_cast<double>(idle_base & 0xFFFF) * 0.75);
    // The total is in seconds and the loop delay in milliseconds, so the total is scaled before
    // comparing. The cast below cannot lose bits, since the value is then smaller than a 16-bit
    // one.
    const uint32_t total_ms = uint32_t{*total_delay} * 1000;
    if (total_ms < *loop_delay) *loop_delay = static_cast<uint16_t>(total_ms);
}

// Takes its resources in a fixed order: buffer, schedule queue, shared memory with its lock. A
// failure frees the buffer and closes the queue if they were already obtained, and still returns
// 0, so the outcome shows only in the log.
int16_t moxsts(void* task_ws, const char*, int argc, char** argv) {
    auto* ws = static_cast<sts_tws*>(task_ws);
    sts_scope fn(ws, "moxsts");
    log0(ws, STS_MSG_STARTED);

    uint32_t idle_base = 0;
    zel::byte_reader croca(co_croca(ws, 1) + CO_CROCA_IDLE_BASE, 4);
    // A 4-byte reader over 4 bytes cannot fall short.
    (void)croca.get_u32_le(idle_base);
    sts_poll_settings(std::getenv("sts_perm_conn"), idle_base, &ws->sts_no_loop, &ws->sts_loop_delay,
                      &ws->sts_total_delay);
    sts_trace(ws, fn, "sts_no_loop     = (%d)", ws->sts_no_loop);
    sts_trace(ws, fn, "sts_loop_delay  = (%d)", ws->sts_loop_delay);
    sts_trace(ws, fn, "sts_total_delay = (%d)", ws->sts_total_delay);

    ws->current.index = SW_NONE;
    if (argc > 1 && argv[1]) std::memcpy(ws->current.name, argv[1], strnlen(argv[1], sizeof ws->current.name));

    ws->rb_buffer_size = STS_RB_BUFFER_START;
    ws->rb_buffer = static_cast<uint8_t*>(co_malloc(ws, ws->rb_buffer_size, 1, STS_RB_TAG));
    if (!ws->rb_buffer) {
        log0(ws, STS_MSG_NO_BUFFER);
        fn.quit();
        return 0;
    }
    // close_queue is false while the queue has not been opened, since schedule_q is then no queue
    // to close.
    auto give_back = [&](bool close_queue) {
        co_free_int(ws, ws->rb_buffer, fn);
        ws->rb_buffer = nullptr;
        if (close_queue) (void)co_close_secq(ws, ws->schedule_q);  // closing the queue on the way out: a failure leaves nothing to undo
        fn.quit();
    };
    if (records_missing() || co_open_secq(ws, "ZELSHSCH", &ws->schedule_q, 128, 512, "D ") != 0) {
        log0(ws, STS_MSG_NO_QUEUE);
        give_back(false);
        return 0;
    }
    if (sw_open(ws, &ws->sw) != SW_OK || sw_lock(ws, &ws->sw) != SW_OK) {
        log0(ws, STS_MSG_NO_SW);
        give_back(true);
        return 0;
    }
    sw_sts_header* header = ws->sw.header;
    // Test and increment happen under one lock; otherwise two starting tasks could both see the
    // last free place and exceed sts_max.
    if (header->sts_running == header->sts_max) {
        log0(ws, STS_MSG_MAX_TASKS);
        sts_unlock(ws);
        give_back(true);
        return 0;
    }
    ++header->sts_running;
    sts_trace(ws, fn, "There are now %u STS tasks running", header->sts_running);
    sts_unlock(ws);

    // Registered only after the count was raised, because the callback lowers it again. From here
    // on the count must be lowered once: below on a normal return, in sts_exit_proc on an abnormal
    // end.
    co_reg_exit(ws, sts_exit_proc);
    sts_main_loop(ws);

    // Closing the queue on the way out: a failure leaves nothing to undo.
    (void)co_close_secq(ws, ws->schedule_q);
    if (ws->rb_buffer) {
        co_free_int(ws, ws->rb_buffer, fn);
        ws->rb_buffer = nullptr;
    }
    if (sw_lock(ws, &ws->sw) == SW_OK) {
        if (header->sts_running != 0) --header->sts_running;
        sts_unlock(ws);
    } else {
        sts_trace(ws, fn, "Failed to get the swlock - couldnt decrement count");
    }
    log0(ws, STS_MSG_ENDED);
    return 0;
}

// Takes the lock itself and gives it up on each way out that still holds it. In between,
// sts_process_conn is entered with the lock held and returns with it held, except for
// STS_LOCK_LOST, after which nothing may be unlocked.
void sts_main_loop(sts_tws* ws) {
    sts_scope fn(ws, "sts_main_loop");
    if (sw_lock(ws, &ws->sw) != SW_OK) {
        log0(ws, STS_MSG_NO_SW);
        return;
    }
    for (;;) {
        sw_conn_id id{};
        bool found = false;
        while (sw_what_q_next(ws, &ws->sw, &id) == SW_OK && id.index != SW_NONE) {
            // With sts_no_loop set, only the connection named when the task started is served;
            // others are skipped. That name is still there for the comparison because moxsts puts
            // it in ws->current before this loop runs.
            if (!ws->sts_no_loop || same_name(id.name, ws->current.name)) {
                found = true;
                break;
            }
            sts_trace(ws, fn, "Act_conn=(%s) SH_conn=(%s), looping ...", ws->current.name, id.name);
        }
        if (!found) {
            if (uint32_t* timer = sw_get_sts_timer(ws, &ws->sw)) *timer = co_start_timer(ws, 0);
            sts_unlock(ws);
            return;
        }
        if (sts_process_conn(ws, &id) == STS_LOCK_LOST) {
            log0(ws, STS_MSG_NO_SW);
            return;
        }
        if (sts_stop_processing(ws) || ws->sts_no_loop) {
            sts_unlock(ws);
            return;
        }
    }
}

// Runs one connection from start to end: mark it active, open the RB link, send its requests, then
// clean up. If the queue is not found, r stays STS_QUEUE_GONE and the work is skipped.
uint16_t sts_process_conn(sts_tws* ws, const sw_conn_id* id) {
    sts_scope fn(ws, "sts_process_conn");
    uint16_t r = STS_QUEUE_GONE;
    int started = 0;
    if (sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, id)) {
        q->flags |= SW_Q_ACTIVE;
        // Fails only for a queue not found, and this one was just found.
        (void)sw_state_change(ws, &ws->sw, id);
        // From here until the index is reset below, sts_exit_proc can tell which connection to
        // mark as failed if the task dies.
        ws->current = *id;
        if (ws->sts_no_loop)
            if (uint32_t* timer = sw_get_sts_timer(ws, &ws->sw)) *timer = co_start_timer(ws, 0);
        r = sts_init_rbapi(ws, id);
        if (r != 0) {
            co_log2(ws, STS_MSG_NO_LINK, 0, 0, nullptr, "%s", id->name);
            // A lock lost here replaces the first result, because the caller would otherwise
            // unlock what it does not hold.
            if ((r == STS_QUEUE_GONE || r == STS_RB_START_FAILED) && sts_chk_expired(ws, id) == STS_LOCK_LOST)
                r = STS_LOCK_LOST;
        } else {
            started = 1;
            r = sts_conn_loop(ws, id);
        }
    }
    // It says again what r says, or that the queue is gone, which the loop finds by itself.
    (void)sts_conn_term(ws, id, started, r);
    ws->current.index = SW_NONE;
    return fn.ret(r);
}

// Called with the lock held and returns with it held unless the result is STS_LOCK_LOST. The lock
// is free during the database read and the RB start, so other tasks need not wait for them.
uint16_t sts_init_rbapi(sts_tws* ws, const sw_conn_id* id) {
    sts_scope fn(ws, "sts_init_rbapi");
    // Fields not set below must be zero, and the zeros also end the RB name, which is copied in
    // without a terminator.
    std::memset(ws->rb_handle, 0, sizeof ws->rb_handle);
    std::memset(ws->rb_request, 0, sizeof ws->rb_request);
    uint8_t* block = ws->rb_request;
    sts_set_u16(block + RB_OFF_CODE, RB_REQ_START);
    sts_set_u16(block + RB_OFF_LENGTH, static_cast<uint16_t>(RB_START_SIZE));
    std::memcpy(block + RB_OFF_HANDLE, ws->rb_handle, RB_HANDLE_SIZE);
    block[RB_OFF_FLAG] = 0;
    std::memcpy(block + RB_START_OFF_USER, kRbUser, sizeof kRbUser - 1);
    sts_set_u16(block + RB_START_OFF_224, kStartField224);

    sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, id);
    if (!q) return fn.ret(STS_QUEUE_GONE);
    // The name is copied while the lock is held, because q must not be used after the unlock. The
    // 17th byte stays zero and ends a name that fills all 16.
    char name[17] = {};
    std::memcpy(name, q->name, sizeof q->name);
    sts_unlock(ws);
    uint8_t record[DB_CONN_RECORD_SIZE] = {};
    const char* name_ptr = name;
    if (db_get(ws, DB_TABLE_CONNECTION, DB_KEY_NAME, &name_ptr, record, sizeof record) != DB_OK) {
        co_log2(ws, STS_MSG_NO_CONN_RECORD, 0, 0, nullptr, "%s", name);
        if (sw_lock(ws, &ws->sw) != SW_OK) {
            log0(ws, STS_MSG_NO_SW);
            return fn.ret(STS_LOCK_LOST);
        }
        return fn.ret(STS_QUEUE_GONE);
    }
    // The RB name is looked for only within its record.
    const char* rb_name = reinterpret_cast<const char*>(record + DB_CONN_OFF_RB_NAME);
    const size_t rb_length = strnlen(rb_name, DB_CONN_RB_NAME_SIZE);
    // A name must leave room for its closing zero; one that fills the whole field ends the task.
    if (rb_length >= RB_NAME_SIZE) sts_fatal(ws, fn, __LINE__);
    std::memcpy(block + RB_START_OFF_NAME, rb_name, rb_length);

    sts_trace(ws, fn, "Send the RB_START_API request to the RBAPI.  Release lock first");
    const uint16_t rc = rb_api(ws, block);
    if (rc == RB_OK) std::memcpy(ws->rb_handle, block + RB_OFF_HANDLE, RB_HANDLE_SIZE);
    // Taken again whatever the start returned, since the callers go on using shared memory.
    if (sw_lock(ws, &ws->sw) != SW_OK) {
        log0(ws, STS_MSG_NO_SW);
        // The link is open although the connection cannot be served: close it.
        if (rc == RB_OK) send_stop(ws);
        return fn.ret(STS_LOCK_LOST);
    }
    if (rc == RB_OK) return fn.ret(STS_DONE);
    sts_trace(ws, fn, "RB_START_API failed - set up connection for retry");
    // Fails only for a queue not found; the failure is reported either way.
    (void)sw_retry_q(ws, &ws->sw, id);
    return fn.ret(STS_RB_START_FAILED);
}

// Sends a connection's requests one by one until none is left, a step fails or a stop is asked
// for. As in sts_init_rbapi, the lock is held on entry and on return, except for STS_LOCK_LOST.
uint16_t sts_conn_loop(sts_tws* ws, const sw_conn_id* id) {
    sts_scope fn(ws, "sts_conn_loop");
    uint16_t r = STS_DONE;
    if (!sw_get_q_ptr(ws, &ws->sw, id)) {
        r = STS_QUEUE_GONE;
    } else {
        co_log2(ws, STS_MSG_CONN_START, 0, 0, nullptr, "%s", id->name);
        for (;;) {
            uint16_t w = SW_NONE;
            if (uint16_t next = sts_what_rr_next(ws, id, &w); next != STS_DONE) {
                // As for a request that cannot be read: the connection is retried.
                r = next == STS_LOCK_LOST || next == STS_QUEUE_GONE ? next : STS_RETRY;
                break;
            }
            if (w == SW_NONE) {
                r = STS_DONE;
                break;
            }
            const sw_work_entry* e = sw_get_ptr(ws, &ws->sw, 0, w);
            if (!e) sts_fatal(ws, fn, __LINE__);
            // Kept as a copy, as the entry may change while the lock is free; sts_chk_workid later
            // gets it to check that w is still the same work.
            const uint16_t record_id = e->recptr;
            const uint16_t got = sts_get_rr(ws, id, &w);
            if (got == STS_LOCK_LOST) log0(ws, STS_MSG_NO_SW);
            if (got == STS_SET_ASIDE) continue;
            if (got != STS_DONE) {
                r = got == STS_LOCK_LOST || got == STS_QUEUE_GONE ? got : STS_RETRY;
                break;
            }
            sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, id);
            if (!q) {
                r = STS_QUEUE_GONE;
                break;
            }
            q->current_work = w;
            sts_unlock(ws);
            const uint16_t sent = rb_api(ws, ws->rb_buffer);
            if (sw_lock(ws, &ws->sw) != SW_OK) {
                log0(ws, STS_MSG_NO_SW);
                r = STS_LOCK_LOST;
                break;
            }
            // q is looked up again after the lock has been free, because the queue may have
            // vanished meanwhile.
            q = sw_get_q_ptr(ws, &ws->sw, id);
            if (!q) {
                r = STS_QUEUE_GONE;
                break;
            }
            if (!sts_chk_workid(ws, q, &w, record_id)) sts_fatal(ws, fn, __LINE__);
            if (sent != RB_OK && sent != RB_SENT_QUEUED) {
                co_log2(ws, STS_MSG_NOT_ACCEPTED, 0, CO_LOG_CORREL, &co_header(ws)->correl, "");
                sts_trace(ws, fn, "The rb_api failed, so mark connection for retry");
                r = STS_RETRY;
                break;
            }
            if (uint16_t done = sts_complete_rr(ws, id, &w, RR_SENT); done != STS_DONE) {
                r = done;
                break;
            }
            q = sw_get_q_ptr(ws, &ws->sw, id);
            if (!q) {
                r = STS_QUEUE_GONE;
                break;
            }
            q->current_work = SW_NONE;
            // Asked only between requests, after the sent one has been completed, so that a stop
            // does not leave a request sent but unmarked.
            if (sts_stop_processing(ws)) {
                r = STS_STOP;
                break;
            }
        }
    }
    if (r == STS_QUEUE_GONE || r == STS_LOCK_LOST)
        co_log2(ws, STS_MSG_CONN_END, 0, 0, nullptr, "%s", "<queue disappeared>");
    else
        co_log2(ws, STS_MSG_CONN_END, 0, 0, nullptr, "%s", id->name);
    return fn.ret(r);
}

// The stop goes out even when the lock was lost, since the link's handle is in this task's own
// workspace; the shared queue is then left untouched.
uint16_t sts_conn_term(sts_tws* ws, const sw_conn_id* id, int started, uint16_t r) {
    sts_scope fn(ws, "sts_conn_term");
    if (started) send_stop(ws);
    if (r == STS_LOCK_LOST) return fn.ret(STS_LOCK_LOST);
    sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, id);
    if (!q) return fn.ret(STS_QUEUE_GONE);
    q->flags &= static_cast<uint16_t>(~SW_Q_ACTIVE);
    // STS_RB_START_FAILED needs no retry here: sts_init_rbapi has already set that up.
    if (r == STS_RETRY) (void)sw_retry_q(ws, &ws->sw, id);  // fails only for a queue not found, and q was found above
    (void)sw_state_change(ws, &ws->sw, id);
    return fn.ret(STS_DONE);
}

// Returns 1 for the first reason to stop that it finds and logs it, otherwise 0. It reads the
// shared header, so callers hold the lock.
uint16_t sts_stop_processing(sts_tws* ws) {
    sts_scope fn(ws, "sts_stop_processing");
    if (ws->sw.header->sts_state == SW_STS_QUIESCED) {
        sts_trace(ws, fn, "STS has been quiesced.  Stop processing");
        log0(ws, STS_MSG_QUIESCED);
        return fn.ret(uint16_t{1});
    }
    if (co_header(ws)->stop_request) {
        sts_trace(ws, fn, "SIG_DANGER received.  Stop processing");
        log0(ws, STS_MSG_STOP_REQUEST);
        return fn.ret(uint16_t{1});
    }
    uint16_t value = 0;
    if (co_get_signal(ws, kProductSignal, &value) == 0 &&
        (value == kProductTerminating[0] || value == kProductTerminating[1])) {
        sts_trace(ws, fn, "Product is terminating.  Stop processing");
        log0(ws, STS_MSG_TERMINATING);
        return fn.ret(uint16_t{1});
    }
    sts_trace(ws, fn, "Continue processing");
    return fn.ret(uint16_t{0});
}

uint16_t sts_exit_proc(void* task_ws, uint32_t reason) {
    auto* ws = static_cast<sts_tws*>(task_ws);
    sts_scope fn(ws, "sts_exit_proc");
    // A normal end has its count lowered by moxsts itself; going on here would lower it twice.
    if (reason == 0) return 0;
    co_header(ws)->async_log = 1;
    co_log_async(ws, STS_MSG_ABEND);
    co_header(ws)->async_log = 0;
    // The process is ending: the shared memory is touched without the lock,
    // which a dying task must not wait for.
    sts_trace(ws, fn, "Pretend that we have lock");
    ws->sw.lock_held = 1;
    sw_sts_header* header = ws->sw.header;
    if (header && header->sts_running != 0) --header->sts_running;
    // The index is SW_NONE while no connection is being served, so a task that dies between
    // connections marks none as failed.
    if (ws->current.index != SW_NONE)
        if (sw_conn_queue* q = sw_get_q_ptr(ws, &ws->sw, &ws->current)) q->flags |= SW_Q_FAILED;
    return 0;
}
