// What tasks hold in the segments, with their holders' tokens (see the
// header).
#include "tc/common/moxtucm2_holders.h"

#include <unistd.h>

#include "platform/zelco/faults.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_start.h"
#include "tc/common/moxtucmn_lockown.h"

namespace {

constexpr char kModule[] = "moxtucm2";
constexpr uint16_t kTableBits = TC_HELD_TASK | TC_HELD_CONVERSATION;
constexpr uint16_t kAllBits = TC_HELD_TOTAL | kTableBits;

tc_muid_lock_owners* holders(tws* ws) {
    void* seg = co_shmfind(ws, TC_LOCK_OWNER_SEGMENT);
    return seg && co_shmsize(ws, seg) >= sizeof(tc_muid_lock_owners) ? static_cast<tc_muid_lock_owners*>(seg)
                                                                      : nullptr;
}

uint64_t token_of(const tc_lock_owner& o) { return __atomic_load_n(&o.token, __ATOMIC_ACQUIRE); }
void set_token(tc_lock_owner& o, uint64_t token) { __atomic_store_n(&o.token, token, __ATOMIC_RELEASE); }

// ---------------------------------------------------------------- claims

tc_lock_owner* claimer_of(tws* ws, uint16_t conn, uint16_t dir) {
    tc_muid_lock_owners* h = holders(ws);
    if (!h || conn >= TC_MAX_CONNECTIONS || dir >= TC_DIRECTIONS) return nullptr;
    return &h->resynch_claimer[conn][dir];
}

tc_muid_registry& registry(tws* ws, uint16_t conn, uint16_t dir, const char* fn) {
    if (conn >= TC_MAX_CONNECTIONS || dir >= TC_DIRECTIONS) tu_fatal(ws, fn, kModule, __LINE__);
    return ws->muid_seg->registry[conn][dir];
}

uint16_t flags_of(const tc_muid_registry& reg) { return __atomic_load_n(&reg.registry_flags, __ATOMIC_ACQUIRE); }
void store_flags(tc_muid_registry& reg, uint16_t flags) {
    __atomic_store_n(&reg.registry_flags, flags, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------- counts

uint16_t* count_of(tws* ws, uint16_t conn, uint16_t dir, uint16_t bit) {
    if (dir >= TC_DIRECTIONS) return nullptr;
    if (bit == TC_HELD_TOTAL) return &ws->ctl->task_total[dir];
    if (conn >= TC_MAX_CONNECTIONS) return nullptr;
    return bit == TC_HELD_TASK ? &ws->ctl->conn[conn].counts[dir].tasks : &ws->ctl->conn[conn].counts[dir].conversations;
}

// The bits whose counts the semaphore held for `bits` guards: the totals,
// or a direction's connection counts.
uint16_t kind_of(uint16_t bits) { return bits & TC_HELD_TOTAL ? TC_HELD_TOTAL : kTableBits; }

// A change that a holder killed between its stores left: finished from the
// count itself, which nobody else has changed since (every change under
// this semaphore finishes such changes first).
void finish_pending(tws* ws, tc_count_holding& h) {
    const uint16_t bit = h.pending & kAllBits;
    const bool raising = (h.pending & TC_HELD_RAISING) != 0;
    const uint16_t* count = count_of(ws, h.conn, h.dir, bit);
    const bool changed = count && *count != h.before;
    if (raising == changed)
        h.held = static_cast<uint16_t>(h.held | bit);
    else
        h.held = static_cast<uint16_t>(h.held & ~bit);
    __atomic_store_n(&h.pending, uint16_t{0}, __ATOMIC_RELEASE);
}

// Under the semaphore of `kind`: a pending change seen here is a dead
// holder's (a live one's never outlasts its hold of the semaphore).
void finish_dead_changes(tws* ws, tc_muid_lock_owners* h, uint16_t kind, uint16_t dir) {
    for (tc_count_holding& r : h->holding) {
        const uint16_t p = __atomic_load_n(&r.pending, __ATOMIC_ACQUIRE);
        if (p != 0 && (p & kind) != 0 && (kind == TC_HELD_TOTAL || r.dir == dir)) finish_pending(ws, r);
    }
}

// One count up or down with the holding's bit: the old value and the change
// first, then the count, then the bit; a kill between any two leaves a
// change that finish_pending completes.
void change(tws* ws, tc_count_holding& h, uint16_t bit, bool raise) {
    uint16_t* count = count_of(ws, h.conn, h.dir, bit);
    if (!count) return;
    h.before = *count;
    __atomic_store_n(&h.pending, static_cast<uint16_t>(bit | (raise ? TC_HELD_RAISING : 0)), __ATOMIC_RELEASE);
    zelco::die_after("tc_count.pending");
    if (raise)
        ++*count;
    else
        tc_count_down(*count);
    zelco::die_after("tc_count.counted");
    h.held = static_cast<uint16_t>(raise ? h.held | bit : h.held & ~bit);
    __atomic_store_n(&h.pending, uint16_t{0}, __ATOMIC_RELEASE);
    zelco::die_after("tc_count.held");
}

// What this process has recorded as holder, by direction: a count it
// recorded and no longer has a record for was taken over by its task.
uint16_t g_recorded[TC_DIRECTIONS] = {};

// This process's holding record for direction `dir`, null when it has none.
tc_count_holding* own(tc_muid_lock_owners* h, const tc_lock_owner& me, uint16_t dir) {
    for (tc_count_holding& r : h->holding)
        if (token_of(r.owner) == me.token && r.dir == dir) return &r;
    return nullptr;
}

// A record for this process: a free one, or one whose holder ended with
// nothing held, taken by one atomic exchange of its token.
tc_count_holding* take_record(tc_muid_lock_owners* h, const tc_lock_owner& me, uint16_t dir) {
    for (tc_count_holding& r : h->holding) {
        uint64_t seen = token_of(r.owner);
        if (seen != 0 && (r.held != 0 || __atomic_load_n(&r.pending, __ATOMIC_ACQUIRE) != 0 ||
                          !tc_lock_owner_ended(r.owner)))
            continue;
        if (!__atomic_compare_exchange_n(&r.owner.token, &seen, me.token, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            continue;
        r.owner.pid = me.pid;
        r.held = 0;
        r.recorded = 0;
        r.conn = TC_NO_CONN;
        r.dir = dir;
        return &r;
    }
    return nullptr;
}

// Under the semaphore of `bits`: the changes dead holders left finished,
// then this process's record for `dir` (with `take`, a new one when it has
// none); null without the owners' segment or a record.
tc_count_holding* record_for(tws* ws, uint16_t dir, uint16_t bits, bool take) {
    tc_muid_lock_owners* h = holders(ws);
    tc_lock_owner me{};
    if (!h || !tc_lock_owner_self(me)) return nullptr;
    finish_dead_changes(ws, h, kind_of(bits), dir);
    tc_count_holding* r = own(h, me, dir);
    return r || !take ? r : take_record(h, me, dir);
}

}  // namespace

// ---------------------------------------------------------------- claims

uint16_t tc_resynch_claim(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, bool* taken_over) {
    tc_scope fn(ws, "tc_resynch_claim");
    *taken_over = false;
    tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry(ws, conn, dir, fn);
    uint16_t old = flags_of(reg);
    tc_lock_owner* claimer = claimer_of(ws, conn, dir);
    if (old & REG_RESYNCH_CLAIMED) {
        // Without the owners' segment nobody can tell a dead claimer.
        if (!claimer || !tc_lock_owner_ended(*claimer)) {
            tc_sema_give(ws, sema, fn, kModule);
            return fn.ret(old);
        }
        *taken_over = true;
        old = static_cast<uint16_t>(old & ~REG_RESYNCH_CLAIMED);
    }
    if (claimer) {
        tc_lock_owner me{};
        // A claim nobody could give back after this task's death is not made.
        if (!tc_lock_owner_self(me)) tu_fatal(ws, fn, kModule, __LINE__);
        claimer->pid = me.pid;
        set_token(*claimer, me.token);
        zelco::die_after("tc_resynch.claimer");
    }
    store_flags(reg, static_cast<uint16_t>(flags_of(reg) | REG_RESYNCH_CLAIMED));
    zelco::die_after("tc_resynch.claimed");
    tc_sema_give(ws, sema, fn, kModule);
    return fn.ret(old);
}

void tc_resynch_unclaim(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema) {
    tc_scope fn(ws, "tc_resynch_unclaim");
    tc_sema_take(ws, sema, fn, kModule);
    tc_muid_registry& reg = registry(ws, conn, dir, fn);
    store_flags(reg, static_cast<uint16_t>(flags_of(reg) & ~REG_RESYNCH_CLAIMED));
    if (tc_lock_owner* claimer = claimer_of(ws, conn, dir)) set_token(*claimer, 0);
    tc_sema_give(ws, sema, fn, kModule);
}

int32_t tc_resynch_claimer_pid(tws* ws, uint16_t conn, uint16_t dir) {
    const tc_lock_owner* claimer = claimer_of(ws, conn, dir);
    return claimer && token_of(*claimer) != 0 ? claimer->pid : 0;
}

bool tc_resynch_claim_dead(tws* ws, uint16_t conn, uint16_t dir) {
    if (conn >= TC_MAX_CONNECTIONS || dir >= TC_DIRECTIONS) return false;
    if (!(flags_of(ws->muid_seg->registry[conn][dir]) & REG_RESYNCH_CLAIMED)) return false;
    const tc_lock_owner* claimer = claimer_of(ws, conn, dir);
    return claimer && tc_lock_owner_ended(*claimer);
}

bool tc_resynch_free_dead_claim(tws* ws, uint16_t conn, uint16_t dir) {
    if (!tc_resynch_claim_dead(ws, conn, dir)) return false;
    tc_muid_registry& reg = ws->muid_seg->registry[conn][dir];
    store_flags(reg, static_cast<uint16_t>(flags_of(reg) & ~REG_RESYNCH_CLAIMED));
    set_token(*claimer_of(ws, conn, dir), 0);
    return true;
}

// ---------------------------------------------------------------- counts

void tc_count_raise(tws* ws, uint16_t conn, uint16_t dir, uint16_t bits) {
    tc_count_holding* r = record_for(ws, dir, bits, true);
    for (uint16_t bit = 1; bit <= TC_HELD_CONVERSATION; bit = static_cast<uint16_t>(bit << 1)) {
        if (!(bits & bit)) continue;
        if (!r) {
            // No record to name the holder: the count is kept alone.
            if (uint16_t* count = count_of(ws, conn, dir, bit)) ++*count;
            continue;
        }
        if (bit != TC_HELD_TOTAL && (r->held & kTableBits) == 0) r->conn = conn;
        r->recorded = static_cast<uint16_t>(r->recorded | bit);
        g_recorded[dir] = static_cast<uint16_t>(g_recorded[dir] | bit);
        change(ws, *r, bit, true);
    }
}

bool tc_holdings_kept(tws* ws) { return holders(ws) != nullptr; }

uint16_t tc_count_lower(tws* ws, uint16_t conn, uint16_t dir, uint16_t bits) {
    tc_count_holding* r = record_for(ws, dir, bits, false);
    uint16_t lowered = 0;
    for (uint16_t bit = 1; bit <= TC_HELD_CONVERSATION; bit = static_cast<uint16_t>(bit << 1)) {
        if (!(bits & bit)) continue;
        if (r && (r->recorded & bit) && (bit == TC_HELD_TOTAL || r->conn == conn)) {
            if (r->held & bit) {
                change(ws, *r, bit, false);
                ++lowered;
            }
            continue;   // given back already by whoever found it dead
        }
        if (!r && dir < TC_DIRECTIONS && (g_recorded[dir] & bit)) continue;   // its task holds it now
        if (uint16_t* count = count_of(ws, conn, dir, bit)) {
            tc_count_down(*count);
            ++lowered;
        }
    }
    return lowered;
}

void tc_count_adopt_router(tws* ws, uint16_t conn, uint16_t dir) {
    tc_muid_lock_owners* h = holders(ws);
    tc_lock_owner me{};
    if (!h || !tc_lock_owner_self(me) || own(h, me, dir)) return;
    const pid_t router = getppid();
    for (tc_count_holding& r : h->holding) {
        uint64_t seen = token_of(r.owner);
        if (seen == 0 || seen == me.token || r.owner.pid != router || r.dir != dir || r.conn != conn || r.held == 0)
            continue;
        // One exchange of the token moves every count the record holds.
        if (__atomic_compare_exchange_n(&r.owner.token, &seen, me.token, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            r.owner.pid = me.pid;
            zelco::die_after("tc_count.adopted");
        }
        return;
    }
}

uint32_t tc_count_give_back_dead(tws* ws, uint16_t dir, uint16_t bits) {
    tc_muid_lock_owners* h = holders(ws);
    if (!h) return 0;
    finish_dead_changes(ws, h, kind_of(bits), dir);
    uint32_t given = 0;
    for (tc_count_holding& r : h->holding) {
        if (token_of(r.owner) == 0 || (r.held & bits) == 0 || (dir != TC_DIRECTIONS && r.dir != dir)) continue;
        if (!tc_lock_owner_ended(r.owner)) continue;
        for (uint16_t bit = 1; bit <= TC_HELD_CONVERSATION; bit = static_cast<uint16_t>(bit << 1)) {
            if (!(bits & bit) || !(r.held & bit)) continue;
            change(ws, r, bit, false);
            ++given;
        }
    }
    return given;
}

uint32_t tc_count_unheld(tws* ws, uint16_t conn, uint16_t dir, uint16_t bit) {
    const uint16_t* count = count_of(ws, bit == TC_HELD_TOTAL ? 0 : conn, dir, bit);
    if (!count) return 0;
    uint32_t live = 0;
    if (tc_muid_lock_owners* h = holders(ws))
        for (const tc_count_holding& r : h->holding)
            if (token_of(r.owner) != 0 && (r.held & bit) && r.dir == dir && (bit == TC_HELD_TOTAL || r.conn == conn) &&
                !tc_lock_owner_ended(r.owner))
                ++live;
    return *count > live ? *count - live : 0;
}

uint32_t tc_count_dead_holdings(tws* ws) {
    tc_muid_lock_owners* h = holders(ws);
    if (!h) return 0;
    uint32_t dead = 0;
    for (const tc_count_holding& r : h->holding)
        if (token_of(r.owner) != 0 && r.held != 0 && tc_lock_owner_ended(r.owner)) ++dead;
    return dead;
}
