// The lock table of the MU_ID registry with its owners: a task locks a MU_ID
// before it works on it; a lock whose holder has ended is taken over.
#include <atomic>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_lockown.h"

namespace {

constexpr char kModule[] = "moxtucmn";
constexpr uint32_t kPollMs = 1000;

int32_t* lock_slots(tws* ws, uint16_t conn, uint16_t dir, const char* fn) {
    if (conn >= TC_MAX_CONNECTIONS || dir >= TC_DIRECTIONS) TU_FATAL(ws, fn, kModule);
    return ws->muid_seg->lock_table.slot[conn][dir];
}

// After each store to the lock table: the kill tests' point of death.
void lock_step() {
    if (tc_lock_step_hook) tc_lock_step_hook();
}

// The lock slots of one connection and direction with their owners and
// change journal (both null when the node has no owner segment: then the
// slots alone are kept, and nobody's end is noticed).
struct lock_row {
    int32_t* slot;
    tc_lock_owner* owner;
    tc_lock_journal* journal;
};

// The contents of a row, changed in this copy and then written as one.
struct lock_image {
    int32_t slot[TC_LOCK_SLOTS];
    tc_lock_owner owner[TC_LOCK_SLOTS];

    // Slot k goes; the later slots move down with their owners.
    void remove(int k) {
        for (int i = k; i + 1 < TC_LOCK_SLOTS; ++i) {
            slot[i] = slot[i + 1];
            owner[i] = owner[i + 1];
        }
        slot[TC_LOCK_SLOTS - 1] = 0;
        owner[TC_LOCK_SLOTS - 1] = tc_lock_owner{};
    }
};

void set_pending(tc_lock_journal& j, uint32_t value) {
    std::atomic_ref<uint32_t>(j.pending).store(value, std::memory_order_seq_cst);
    // No store of the copy may move to either side of the flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    lock_step();
}

// Copies a pending change into the row and clears the flag; repeating it
// after a kill part way through gives the same row.
void finish_change(lock_row& row) {
    for (int k = 0; k < TC_LOCK_SLOTS; ++k) {
        row.slot[k] = row.journal->slot[k];
        lock_step();
        row.owner[k] = row.journal->owner[k];
        lock_step();
    }
    set_pending(*row.journal, 0);
}

// The row of (conn, dir), under the table semaphore: a change that a task
// killed half way left pending is finished first.
lock_row lock_row_of(tws* ws, uint16_t conn, uint16_t dir, const char* fn) {
    lock_row row{lock_slots(ws, conn, dir, fn), nullptr, nullptr};
    void* seg = co_shmfind(ws, TC_LOCK_OWNER_SEGMENT);
    if (seg && co_shmsize(ws, seg) >= sizeof(tc_muid_lock_owners)) {
        auto* owners = static_cast<tc_muid_lock_owners*>(seg);
        row.owner = owners->owner[conn][dir];
        row.journal = &owners->journal[conn][dir];
        if (std::atomic_ref<uint32_t>(row.journal->pending).load(std::memory_order_seq_cst) != 0) {
            tc_trace(ws, TC_TRC_FAIL, fn, "Lock table change of an ended task finished : conn %hu dir %hu", conn, dir);
            finish_change(row);
        }
    }
    return row;
}

lock_image image_of(const lock_row& row) {
    lock_image img{};
    for (int k = 0; k < TC_LOCK_SLOTS; ++k) {
        img.slot[k] = row.slot[k];
        if (row.owner) img.owner[k] = row.owner[k];
    }
    return img;
}

// Writes the new contents: into the journal, flagged, then into the row.
void write_row(lock_row& row, const lock_image& img) {
    if (!row.journal) {
        for (int k = 0; k < TC_LOCK_SLOTS; ++k) row.slot[k] = img.slot[k];
        return;
    }
    for (int k = 0; k < TC_LOCK_SLOTS; ++k) {
        row.journal->slot[k] = img.slot[k];
        row.journal->owner[k] = img.owner[k];
    }
    lock_step();
    set_pending(*row.journal, 1);
    finish_change(row);
}

bool owner_ended(const lock_row& row, int k) { return row.owner && tc_lock_owner_ended(row.owner[k]); }

void trace_taken_over(tws* ws, const lock_row& row, int k, uint16_t conn, uint16_t dir, const char* fn) {
    tc_trace(ws, TC_TRC_FAIL, fn, "Lock of ended process %d taken over : conn %hu dir %hu MU_ID %ld",
             row.owner[k].pid, conn, dir, row.slot[k]);
}

// With all ten slots taken, the slots of ended holders are freed before an
// eleventh lock counts as a broken invariant: a killed task's locks on
// MU_IDs that nobody asks for again would otherwise fill the table.
bool free_ended_locks(tws* ws, lock_row& row, uint16_t conn, uint16_t dir, const char* fn) {
    if (!row.owner) return false;
    lock_image img = image_of(row);
    bool freed = false;
    for (int k = TC_LOCK_SLOTS - 1; k >= 0; --k) {
        if (row.slot[k] == 0 || !owner_ended(row, k)) continue;
        trace_taken_over(ws, row, k, conn, dir, fn);
        img.remove(k);
        freed = true;
    }
    if (freed) write_row(row, img);
    return freed;
}

}  // namespace

void (*tc_lock_step_hook)() = nullptr;

bool tc_muid_lock_settle(tws* ws, uint16_t conn, uint16_t dir) {
    void* seg = co_shmfind(ws, TC_LOCK_OWNER_SEGMENT);
    if (!seg || co_shmsize(ws, seg) < sizeof(tc_muid_lock_owners) || conn >= TC_MAX_CONNECTIONS ||
        dir >= TC_DIRECTIONS)
        return false;
    const bool pending = static_cast<tc_muid_lock_owners*>(seg)->journal[conn][dir].pending != 0;
    lock_row_of(ws, conn, dir, "tc_muid_lock_settle");
    return pending;
}

uint16_t tc_muid_free_ended_locks(tws* ws, uint16_t conn, uint16_t dir) {
    tc_scope fn(ws, "tc_muid_free_ended_locks");
    lock_row row = lock_row_of(ws, conn, dir, fn);
    uint16_t freed = 0;
    for (int k = 0; k < TC_LOCK_SLOTS; ++k) freed += row.slot[k] != 0 && owner_ended(row, k);
    free_ended_locks(ws, row, conn, dir, fn);
    return fn.ret(freed);
}

// ---------------------------------------------------------------- locks

uint16_t tu_muid_try_lock(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id) {
    tc_scope fn(ws, "tu_muid_try_lock");
    if (mu_id < 1) TU_FATAL(ws, fn, kModule);   // 0 marks a free slot
    lock_row row = lock_row_of(ws, conn, dir, fn);
    for (bool freed = false;;) {
        int k = 0;
        while (k < TC_LOCK_SLOTS && row.slot[k] != 0 && row.slot[k] != mu_id) ++k;
        if (k < TC_LOCK_SLOTS && row.slot[k] == mu_id) {
            // A holder that has ended can never unlock: its lock is removed
            // as unlock would remove it, and the MU_ID is free to take.
            if (!owner_ended(row, k)) {
                tc_trace(ws, TC_TRC_STATE, fn, "MU_ID in use : conn %hu dir %hu MU_ID %ld", conn, dir, mu_id);
                return fn.ret(uint16_t{1});
            }
            trace_taken_over(ws, row, k, conn, dir, fn);
            lock_image img = image_of(row);
            img.remove(k);
            write_row(row, img);
            continue;
        }
        if (k < TC_LOCK_SLOTS) {
            lock_image img = image_of(row);
            img.slot[k] = mu_id;
            // The slot and its owner are written as one: never a lock
            // without its holder.
            if (row.owner && !tc_lock_owner_self(img.owner[k])) TU_FATAL(ws, fn, kModule);
            write_row(row, img);
            tc_trace(ws, TC_TRC_STATE, fn, "Locked MU_ID : conn %hu dir %hu MU_ID %ld", conn, dir, mu_id);
            return fn.ret(uint16_t{0});
        }
        if (freed || !free_ended_locks(ws, row, conn, dir, fn)) break;
        freed = true;
    }
    TU_FATAL(ws, fn, kModule);   // an eleventh lock
}

uint16_t tu_muid_chk_lock(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id) {
    tc_scope fn(ws, "tu_muid_chk_lock");
    const lock_row row = lock_row_of(ws, conn, dir, fn);
    for (int k = 0; k < TC_LOCK_SLOTS && row.slot[k] != 0; ++k) {
        if (row.slot[k] == mu_id) {
            tc_trace(ws, TC_TRC_STATE, fn, "MU_ID in use : conn %hu dir %hu MU_ID %ld", conn, dir, mu_id);
            return fn.ret(uint16_t{1});
        }
    }
    return fn.ret(uint16_t{0});
}

uint16_t tu_muid_lock(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, uint16_t wait) {
    tc_scope fn(ws, "tu_muid_lock");
    tc_trace(ws, TC_TRC_STATE, fn, "Locking MU_ID : conn %hu dir %hu MU_ID %ld", conn, dir, mu_id);
    tc_sema_take(ws, sema, fn, kModule);
    uint16_t rc = tu_muid_try_lock(ws, conn, dir, mu_id);
    while (rc != 0 && wait != 0) {
        tc_trace(ws, TC_TRC_STATE, fn, "Waiting to lock MU_ID : conn %hu dir %hu MU_ID %ld", conn, dir, mu_id);
        tc_sema_give(ws, sema, fn, kModule);
        tu_chk_shutdown(ws);
        co_delay(ws, kPollMs);
        tc_sema_take(ws, sema, fn, kModule);
        rc = tu_muid_try_lock(ws, conn, dir, mu_id);
    }
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(rc);
}

uint16_t tu_muid_unlock(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id) {
    tc_scope fn(ws, "tu_muid_unlock");
    tc_trace(ws, TC_TRC_STATE, fn, "Unlocking MU_ID : conn %hu dir %hu MU_ID %ld", conn, dir, mu_id);
    tc_sema_take(ws, sema, fn, kModule);
    lock_row row = lock_row_of(ws, conn, dir, fn);
    int k = 0;
    while (k < TC_LOCK_SLOTS && (row.slot[k] != mu_id || mu_id == 0)) ++k;
    if (k == TC_LOCK_SLOTS) TU_FATAL(ws, fn, kModule);
    lock_image img = image_of(row);
    img.remove(k);
    write_row(row, img);
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(uint16_t{0});
}
