// The node's consistency check and its repair (see moxtuchk.h for the rules).
//
// Every index read from the segments is checked against the size of the
// mapping before it is followed, and every walk is bounded by its pool, so
// that a damaged segment is reported, never followed out of bounds.
#include "tc/common/moxtuchk.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucmn_muid_record.h"
#include "tc/formats/ds_control_block.h"

namespace {

constexpr char kModule[] = "moxtuchk";
constexpr int32_t NONE = TC_NO_ENTRY;
// Used in the checker's own tables for an entry that no list keeps. Unlike NONE, which ends the
// links inside the segments, it is not written to shared memory.
constexpr int32_t NO_LIST = -1;

// A text longer than 511 characters is cut, not overrun. The format attribute makes the compiler
// check the arguments, which is why callers widen 16-bit values to unsigned for %u.
[[gnu::format(printf, 1, 2)]] std::string text(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// What the check needs of one secure-list element.
struct sl_element {
    // Stays false for an element that is listed but cannot be read. Such an element still counts
    // as existing, so the transmission entry that names it is kept, and orphans() passes over it.
    bool readable = false;
    bool distribution = false;
    bool discarding = false;
    bool taken_on = false;   // a send task gave it a MU_ID
    // A name may fill all 16 bytes without a terminator, so it is compared with memcmp and printed
    // through strnlen.
    char queued_conn[16] = {};
    uint8_t priority = 0;
    int32_t entry_mu_id = 0;
    // Raised as tx_queue() keeps entries. Above 0 it refuses a second entry for the same element;
    // still 0 after the walks, it makes a queued distribution an orphan.
    uint16_t tx_names = 0;   // kept transmission entries that name it
};

// Whether head, tail and the links of the entries are exactly those of a
// list of `order` in that order.
template <typename At, typename E>
bool links_match(At at, int32_t head, int32_t tail, const std::vector<int32_t>& order, int32_t E::*next,
                 int32_t E::*prev) {
    // An empty order asks for NONE at both ends. For the order 4, 7 the head must be 4 and the
    // tail 7, with 4 linking back to NONE and on to 7, and 7 back to 4 and on to NONE.
    if (head != (order.empty() ? NONE : order.front()) || tail != (order.empty() ? NONE : order.back())) return false;
    for (size_t k = 0; k < order.size(); ++k) {
        const E* e = at(order[k]);
        if (e->*prev != (k ? order[k - 1] : NONE) || e->*next != (k + 1 < order.size() ? order[k + 1] : NONE))
            return false;
    }
    return true;
}

// Makes head, tail and the links those of a list of `order`.
template <typename At, typename E>
void relink(At at, int32_t& head, int32_t& tail, const std::vector<int32_t>& order, int32_t E::*next,
            int32_t E::*prev) {
    // Just the entries in `order` are written. One that was left out keeps its old links, but
    // nothing in this list leads to it any more.
    for (size_t k = 0; k < order.size(); ++k) {
        E* e = at(order[k]);
        e->*prev = k ? order[k - 1] : NONE;
        e->*next = k + 1 < order.size() ? order[k + 1] : NONE;
    }
    head = order.empty() ? NONE : order.front();
    tail = order.empty() ? NONE : order.back();
}

// Why an entry that a list's link reaches cannot stand in it, "" when it can.
std::string unlistable(uint16_t in_use, int32_t listed_on, int32_t i) {
    // A list accepts the value 1 alone, while pool() takes any value but 0 as in use. An entry
    // with a damaged mark of 2 therefore ends its list here and is later found to be in use on no
    // list.
    if (in_use != 1) return text("entry %d is not in use", i);
    // The judges note an entry's list as soon as they accept it, so meeting it again, by a loop or
    // from a second list, shows up here.
    if (listed_on != NO_LIST) return text("entry %d is on another list or met twice", i);
    return {};
}

// How a walk treats one entry.
enum class step { KEEP, SKIP, STOP };

// Follows a list's forward links from its head: `judge(i)` says for an
// index inside the pool whether the entry stands in the list (KEEP), is
// dropped but its link followed (SKIP), or ends the sound part (STOP). A
// link outside the pool ends it too; so does a walk longer than the pool.
// `why` says why the walk stopped early, "" when it reached the end.
template <typename At, typename E, typename Judge>
std::vector<int32_t> walk(At at, uint16_t n, int32_t head, int32_t E::*next, Judge judge, std::string& why) {
    // Gathers the entries that can be kept without changing a link. The caller compares this order
    // with the links as they stand and relinks if need be, so a check without repair takes the
    // same path.
    std::vector<int32_t> order;
    why.clear();
    uint32_t steps = 0;
    for (int32_t i = head; i != NONE; ++steps) {
        if (i < 0 || i >= n) {
            why = text("link %d is outside the pool of %u entries", i, unsigned{n});
            break;
        }
        // Loops through kept entries are caught by the judges. This bound is for those through
        // skipped entries of the transmission and control-MU queues, which are left unmarked: in a
        // pool of 3, a fourth step is refused.
        if (steps >= n) {
            why = "its links loop";
            break;
        }
        const step s = judge(i, why);
        // The entry at fault and everything behind it drop out of the order. Unless another list
        // claims them, they stay without an owner, and a repair returns them to the free chain in
        // pool().
        if (s == step::STOP) break;
        if (s == step::KEEP) order.push_back(i);
        i = at(i)->*next;
    }
    return order;
}

// Works in two stages. The list walks first decide which list owns each entry and note it in
// tx_list_, mu_list_ and q_list_; the later passes judge cross links, pools and records by those
// tables and not by the segments' own marks. With repair_ off the same passes run and report, but
// leave the segments and queues as they are.
class checker {
public:
    checker(tws* ws, bool repair, std::vector<std::string>& out) : ws_(ws), repair_(repair), out_(out) {}

    uint32_t run(const co_sema_handle table_sema[TC_DIRECTIONS]) {
        // The pool sizes come from the mapped segments, since pool_max lies inside them and may
        // itself be damaged. These counts bound each index used later.
        tx_n_ = tc_mapped_entries(ws_, ws_->txlist, TC_TXLIST_ENTRIES_OFFSET, sizeof(tc_tx_entry));
        mu_n_ = tc_mapped_entries(ws_, ws_->muid_seg, TC_MUID_ENTRIES_OFFSET, sizeof(tc_muid_entry));
        q_n_ = tc_mapped_entries(ws_, ws_->cmuq_seg, TC_CMUQ_ENTRIES_OFFSET, sizeof(tc_cmuq_entry));
        // The stored count is cut to the size of the connection table, because conns_ bounds the
        // search for names.
        conns_ = ws_->ctl->conn_count < TC_MAX_CONNECTIONS ? ws_->ctl->conn_count : TC_MAX_CONNECTIONS;
        tx_list_.assign(tx_n_, NO_LIST);
        mu_list_.assign(mu_n_, NO_LIST);
        q_list_.assign(q_n_, NO_LIST);

        // The direction locks are held until the last pass, because each pass builds on what
        // earlier ones found, and are given back in reverse order.
        for (int d = 0; d < TC_DIRECTIONS; ++d) tc_sema_take(ws_, table_sema[d], "tc_check_node", kModule);
        // Has to come before the transmission queues are walked: sl_refusal() looks up each
        // entry's element in what this loads.
        load_secure_list();
        pool_sizes();
        // Runs to TC_MAX_CONNECTIONS and not to conns_, so that lists left at unused connection
        // numbers are found too.
        for (uint16_t c = 0; c < TC_MAX_CONNECTIONS; ++c)
            for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) registry(c, d);
        // The timers of a connection come after all of its priority queues, since a timer list
        // accepts just the entries that those walks have placed.
        for (uint16_t c = 0; c < TC_MAX_CONNECTIONS; ++c) {
            for (uint16_t p = 0; p < TC_PRIORITY_SLOTS; ++p) tx_queue(c, p);
            tx_timers(c);
        }
        for (uint16_t c = 0; c < TC_MAX_CONNECTIONS; ++c)
            for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) cmu_queue(c, d);
        muid_links();
        // Taken for the free chains alone. They are put right before orphans() runs, because
        // queueing a distribution again needs an entry from the transmission pool.
        tc_sema_take(ws_, ws_->frs_sema, "tc_check_node", kModule);
        pools();
        tc_sema_give(ws_, ws_->frs_sema, "tc_check_node", kModule);
        orphans();
        // Follows the repairs of lists and links, so that the records are compared with, and
        // written from, the entries in their final form.
        records();
        lock_tables();
        for (int d = TC_DIRECTIONS - 1; d >= 0; --d) tc_sema_give(ws_, table_sema[d], "tc_check_node", kModule);
        return faults_;
    }

private:
    // ------------------------------------------------------------ reporting

    void fault(const std::string& what) {
        ++faults_;
        out_.push_back(what);
    }
    // Repair lines and notes go to the findings without raising the fault count, which fault()
    // alone does.
    void did(const std::string& what) { out_.push_back("  repaired: " + what); }

    std::string conn_label(uint16_t c) const {
        const char* name = ws_->ctl->conn[c].name;
        const size_t len = strnlen(name, 16);
        if (c < conns_ && len > 0) return std::string(name, len);
        return text("connection %u", unsigned{c});
    }
    static const char* dir_name(uint16_t d) { return d == 0 ? "send" : "receive"; }

    tc_tx_entry* tx(int32_t i) const { return tc_tx_entry_at(ws_->txlist, i); }
    tc_muid_entry* mu(int32_t i) const { return tc_muid_entry_at(ws_->muid_seg, i); }
    tc_cmuq_entry* cq(int32_t i) const { return tc_cmuq_entry_at(ws_->cmuq_seg, i); }

    // The connection index whose 16-byte name this is, or -1.
    int32_t conn_named(const char (&name)[16]) const {
        // The comparison covers all 16 bytes, so the padding after a short name has to match as
        // well.
        for (uint16_t c = 0; c < conns_; ++c)
            if (std::memcmp(ws_->ctl->conn[c].name, name, 16) == 0) return c;
        return NONE;
    }

    // ------------------------------------------------------------ secure list

    void load_secure_list() {
        std::vector<uint16_t> ids(CO_SECQ_ID_COUNT);
        uint32_t count = 0;
        if (co_list_secq(ws_, ws_->seq_queue, ids.data(), CO_SECQ_ID_COUNT, &count) != 0) {
            fault("the secure list cannot be listed: no transmission entry can be checked against it");
            // With this off, sl_refusal() accepts every element number, and sl_ stays empty, so
            // orphans() finds nothing to do. One failed listing thus does not cost the node its
            // transmission entries.
            secure_list_known_ = false;
            return;
        }
        std::vector<uint8_t> buf(TC_SL_ENTRY_BUFFER_SIZE);
        for (uint32_t k = 0; k < count; ++k) {
            // The element is created before the read is tried, so that one that cannot be read is
            // still told apart from one that does not exist.
            sl_element& el = sl_[ids[k]];
            // Goes in as the size of the buffer and comes back as the length of the element, so it
            // has to be set again for each element.
            uint32_t length = static_cast<uint32_t>(buf.size());
            uint8_t key[8];
            if (co_getelt_secq(ws_, ws_->seq_queue, buf.data(), &length, ids[k], key) != 0 ||
                length < DS_CB_HEADER_SIZE) {
                fault(text("secure-list entry %u cannot be read as a control block", unsigned{ids[k]}));
                continue;
            }
            const ds_control_block* cb = ds_cb(buf.data());
            el.readable = true;
            el.distribution = cb->entry_type == static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
            el.discarding = cb->discard_mark != 0;
            // Either sign is enough: a MU_ID already given, or a hold that says a send task is at
            // work on it.
            el.taken_on = cb->entry_mu_id != 0 || cb->tc_hold == static_cast<uint16_t>(DS_TC_HOLD::SENDING);
            std::memcpy(el.queued_conn, cb->queued_conn, sizeof el.queued_conn);
            el.priority = cb->service_params.priority;
            el.entry_mu_id = cb->entry_mu_id;
        }
    }

    // Why a transmission entry may not name this secure-list entry, "" when
    // it may.
    std::string sl_refusal(const tc_tx_entry& e, uint16_t c) {
        // Without knowledge there is no refusal: an unlisted secure list or an unreadable element
        // speaks for the entry, because a refused entry is given back to the pool in a repair.
        if (!secure_list_known_) return {};
        auto it = sl_.find(e.sl_entry_id);
        if (it == sl_.end()) return text("names secure-list entry %u, which does not exist", unsigned{e.sl_entry_id});
        const sl_element& el = it->second;
        if (!el.readable) return {};
        if (!el.distribution) return text("names secure-list entry %u, which is no distribution", unsigned{e.sl_entry_id});
        if (el.queued_conn[0] != 0 && std::memcmp(el.queued_conn, ws_->ctl->conn[c].name, 16) != 0)
            return text("names secure-list entry %u, which was queued for another connection",
                        unsigned{e.sl_entry_id});
        // The first entry met keeps the element. The walks go by connection, then priority slot,
        // then list order, so a later duplicate is the one that goes.
        if (el.tx_names > 0) return text("names secure-list entry %u, which an earlier entry names", unsigned{e.sl_entry_id});
        return {};
    }

    // ------------------------------------------------------------ pool sizes

    template <typename S>
    void pool_size(const char* name, S* seg, uint16_t mapped) {
        tc_pool_header& pool = seg->pool;
        if (pool.pool_max == mapped) return;
        fault(text("%s pool: pool_max %u, but its segment holds %u entries", name, unsigned{pool.pool_max},
                   unsigned{mapped}));
        if (!repair_) return;
        // The mapping decides, as it is what can be addressed: a pool_max of 500 over a segment
        // that holds 400 entries becomes 400.
        pool.pool_max = mapped;
        did(text("%s pool_max set to %u", name, unsigned{mapped}));
    }
    void pool_sizes() {
        pool_size("transmission", ws_->txlist, tx_n_);
        pool_size("MU_ID", ws_->muid_seg, mu_n_);
        pool_size("control-MU queue", ws_->cmuq_seg, q_n_);
    }

    // ------------------------------------------------------------ MU_ID registries

    void registry(uint16_t c, uint16_t d) {
        tc_muid_registry& reg = ws_->muid_seg->registry[c][d];
        if (reg.first == NONE && reg.last == NONE && reg.timer_head == NONE && reg.timer_tail == NONE) {
            next_mu_id(c, d, {});
            return;
        }
        // One number for connection and direction: with two directions, connection 3 receive is 7.
        // muid_links() and records() get both back by division and remainder.
        const int32_t id = c * TC_DIRECTIONS + d;
        const std::string where = text("MU_ID registry %s %s", conn_label(c).c_str(), dir_name(d));
        int32_t last_mu_id = 0;
        std::string why;
        std::vector<int32_t> order = walk(
            [&](int32_t i) { return mu(i); }, mu_n_, reg.first, &tc_muid_entry::next,
            [&](int32_t i, std::string& w) {
                const tc_muid_entry& e = *mu(i);
                w = unlistable(e.in_use, mu_list_[static_cast<size_t>(i)], i);
                if (!w.empty()) return step::STOP;
                // MU_IDs must rise strictly from above 0, so 0, a negative value and a repeat all
                // end the list: 5, 7, 7 stops at the second 7.
                if (e.mu_id <= last_mu_id) w = text("MU_ID %d of entry %d is out of order", e.mu_id, i);
                else if (e.state < 1 || e.state >= MUID_STATE_COUNT) w = text("entry %d has state %u", i, unsigned{e.state});
                if (!w.empty()) return step::STOP;
                last_mu_id = e.mu_id;
                mu_list_[static_cast<size_t>(i)] = id;
                return step::KEEP;
            },
            why);
        if (!why.empty()) fault(where + ": " + why + "; the list ends before it");
        // Must come before the links are compared, since a repair may take purged entries out of
        // the order and the links then have to skip them.
        order = next_mu_id(c, d, order);
        if (!links_match([&](int32_t i) { return mu(i); }, reg.first, reg.last, order, &tc_muid_entry::next,
                         &tc_muid_entry::prev)) {
            fault(where + ": its links do not make one list");
            if (repair_) {
                relink([&](int32_t i) { return mu(i); }, reg.first, reg.last, order, &tc_muid_entry::next,
                       &tc_muid_entry::prev);
                did(text("%s relinked with %zu entries", where.c_str(), order.size()));
            }
        }
        // Runs after next_mu_id(), so an entry that has just left the registry no longer counts as
        // its own and drops off the timer list too.
        timer_list(where + " timer list", [&](int32_t i) { return mu(i); }, mu_n_, reg.timer_head, reg.timer_tail,
                   &tc_muid_entry::timer_next, &tc_muid_entry::timer_prev,
                   [&](int32_t i) { return mu_list_[static_cast<size_t>(i)] == id; });
    }

    // next_mu_id never names a listed MU_ID: an addition that ended before
    // it moved it on is finished here, and the PURGED entries that it passes
    // leave the list, as they would have. Returns the list that stays.
    std::vector<int32_t> next_mu_id(uint16_t c, uint16_t d, std::vector<int32_t> order) {
        tc_muid_registry& reg = ws_->muid_seg->registry[c][d];
        if (reg.registry_flags & REG_NOT_INITIALISED) return order;
        const int32_t old_next = reg.next_mu_id;
        int32_t n = old_next;
        // Moves n past each listed MU_ID that it meets and stops at the first gap. With next 5 and
        // the list 3, 5, 6, 8, the 3 is passed over, 5 and 6 move n to 7, and 8 ends the search.
        for (int32_t i : order) {
            if (mu(i)->mu_id < n) continue;
            if (mu(i)->mu_id > n) break;
            // Added as unsigned, because a signed step past the largest int32_t would be
            // undefined.
            n = static_cast<int32_t>(static_cast<uint32_t>(n) + 1);
        }
        if (n == old_next) return order;
        fault(text("MU_ID registry %s %s: next MU_ID %d has an entry", conn_label(c).c_str(), dir_name(d), old_next));
        if (!repair_) return order;
        reg.next_mu_id = n;
        did(text("next MU_ID of %s %s moved to %d", conn_label(c).c_str(), dir_name(d), n));
        std::vector<int32_t> kept;
        for (int32_t i : order) {
            const tc_muid_entry& e = *mu(i);
            // Limited to the MU_IDs just passed: moving from 5 to 7 drops a purged 5 or 6 but
            // leaves a purged 3. Once unmarked, the entry is freed by pool(), and records()
            // deletes its record, which nothing names any more.
            if (e.mu_id >= old_next && e.mu_id < n && e.state == static_cast<uint16_t>(MUID_STATE::PURGED))
                mu_list_[static_cast<size_t>(i)] = NO_LIST;
            else
                kept.push_back(i);
        }
        return kept;
    }

    // A timer list holds exactly the entries of its owner (`mine`) whose
    // timer runs: in the order its links give, then those it misses.
    template <typename At, typename E, typename Mine>
    void timer_list(const std::string& where, At at, uint16_t n, int32_t& head, int32_t& tail, int32_t E::*next,
                    int32_t E::*prev, Mine mine) {
        std::vector<char> on_timer(n, 0);
        std::string why;
        std::vector<int32_t> order = walk(
            at, n, head, next,
            [&](int32_t i, std::string& w) {
                // An entry seen before is refused like a foreign one, which ends a loop at its
                // first repeat.
                if (!mine(i) || on_timer[static_cast<size_t>(i)]) {
                    w = text("entry %d is not one of its entries", i);
                    return step::STOP;
                }
                on_timer[static_cast<size_t>(i)] = 1;
                // An entry whose timer has stopped is dropped, but its link is still followed, so
                // the running ones behind it keep their order.
                return at(i)->timer_start != 0 ? step::KEEP : step::SKIP;
            },
            why);
        if (!why.empty()) fault(where + ": " + why);
        // Running entries that the walk did not reach are added in index order: links that give 4,
        // 2 while 7 and 9 are missing make 4, 2, 7, 9. A walk that broke off early therefore loses
        // the order of the rest, but none of them.
        for (int32_t i = 0; i < n; ++i)
            if (mine(i) && at(i)->timer_start != 0 && !on_timer[static_cast<size_t>(i)]) order.push_back(i);
        if (links_match(at, head, tail, order, next, prev)) return;
        fault(where + " does not hold exactly the entries whose timer runs");
        if (!repair_) return;
        relink(at, head, tail, order, next, prev);
        did(where + " rebuilt");
    }

    // ------------------------------------------------------------ transmission lists

    // A queue with its two counts (entries, and those ready or unread: the
    // `marked` ones) must be the list of `order`.
    template <typename At, typename E>
    void settle_queue(const std::string& where, At at, int32_t& head, int32_t& tail, uint16_t& count,
                      uint16_t& marked, const char* mark, const std::vector<int32_t>& order, uint16_t want_marked,
                      int32_t E::*next, int32_t E::*prev) {
        // Links and counts are reported apart but repaired together, because both are written from
        // the same order.
        const bool linked = links_match(at, head, tail, order, next, prev);
        if (!linked) fault(where + ": its links do not make one list");
        const bool counted = count == order.size() && marked == want_marked;
        if (!counted)
            fault(where + text(": counts %u entries, %u %s; it holds %zu, %u %s", unsigned{count}, unsigned{marked},
                               mark, order.size(), unsigned{want_marked}, mark));
        if (!repair_ || (linked && counted)) return;
        relink(at, head, tail, order, next, prev);
        count = static_cast<uint16_t>(order.size());
        marked = want_marked;
        did(where + text(": relinked with %zu entries, %u %s", order.size(), unsigned{want_marked}, mark));
    }

    void tx_queue(uint16_t c, uint16_t p) {
        tc_tx_prty_queue& q = ws_->txlist->conn[c].prty[p];
        // An untouched queue is passed over. One without entries but with a count left standing
        // goes on and is reported by settle_queue().
        if (q.first == NONE && q.last == NONE && q.count == 0 && q.ready_count == 0) return;
        const int32_t id = c * TC_PRIORITY_SLOTS + p;
        const std::string where = text("transmission list %s priority X'%02X'", conn_label(c).c_str(),
                                       unsigned{TC_PRIORITY_TABLE[p]});
        std::string why;
        std::vector<int32_t> order = walk(
            [&](int32_t i) { return tx(i); }, tx_n_, q.first, &tc_tx_entry::next,
            [&](int32_t i, std::string& w) {
                const tc_tx_entry& e = *tx(i);
                w = unlistable(e.in_use, tx_list_[static_cast<size_t>(i)], i);
                if (w.empty() && (e.conn != c || e.prty_slot != p)) w = text("entry %d belongs to another list", i);
                if (!w.empty()) return step::STOP;
                // The entry is where it belongs; it may still have to go.
                tx_list_[static_cast<size_t>(i)] = id;
                // RESEND is the highest ready state accepted; the secure list is asked only about
                // entries whose state is in range.
                std::string refusal = e.ready_state > static_cast<uint16_t>(TX_READY_STATE::RESEND)
                                          ? text("has ready state %u", unsigned{e.ready_state})
                                          : sl_refusal(e, c);
                if (!refusal.empty()) {
                    fault(where + text(": entry %d ", i) + refusal);
                    // Taking the mark back is what frees the entry: settle_queue() relinks the
                    // list without it, and pool() then puts it on the free chain. The next line
                    // reports this ahead of time.
                    tx_list_[static_cast<size_t>(i)] = NO_LIST;
                    if (repair_) did(text("transmission entry %d given back to the pool", i));
                    return step::SKIP;
                }
                // Counted at once, so that sl_refusal() refuses the next entry that names the same
                // element. The lookup can fail when the secure list could not be read.
                if (auto it = sl_.find(e.sl_entry_id); it != sl_.end()) ++it->second.tx_names;
                return step::KEEP;
            },
            why);
        if (!why.empty()) fault(where + ": " + why + "; the list ends before it");
        uint16_t ready = 0;
        for (int32_t i : order) ready += tx(i)->ready_state != 0;
        settle_queue(where, [&](int32_t i) { return tx(i); }, q.first, q.last, q.count, q.ready_count, "ready", order,
                     ready, &tc_tx_entry::next, &tc_tx_entry::prev);
    }

    bool tx_of_conn(int32_t i, uint16_t c) const {
        const int32_t l = tx_list_[static_cast<size_t>(i)];
        // NO_LIST has to be ruled out first, because -1 divided by the slot count gives 0 and
        // would pass for connection 0. With 18 slots, list 41 is slot 5 of connection 2.
        return l != NO_LIST && l / TC_PRIORITY_SLOTS == c;
    }

    void tx_timers(uint16_t c) {
        tc_tx_conn_lists& lists = ws_->txlist->conn[c];
        // Empty timer ends alone do not settle the matter: a listed entry may have a running timer
        // that the timer list has lost, so a connection with queued entries is checked too.
        const bool any_listed = std::any_of(std::begin(lists.prty), std::end(lists.prty),
                                            [](const tc_tx_prty_queue& q) { return q.first != NONE; });
        if (lists.timer_head == NONE && lists.timer_tail == NONE && !any_listed) return;
        timer_list(text("transmission timer list of %s", conn_label(c).c_str()), [&](int32_t i) { return tx(i); },
                   tx_n_, lists.timer_head, lists.timer_tail, &tc_tx_entry::timer_next, &tc_tx_entry::timer_prev,
                   [&](int32_t i) { return tx_of_conn(i, c); });
    }

    // ------------------------------------------------------------ control-MU queues

    void cmu_queue(uint16_t c, uint16_t d) {
        tc_cmuq_head& h = ws_->cmuq_seg->head[c][d];
        if (h.first == NONE && h.last == NONE && h.count == 0 && h.unread == 0) return;
        const int32_t id = c * TC_DIRECTIONS + d;
        const std::string where = text("control-MU queue %s %s", conn_label(c).c_str(), dir_name(d));
        std::string why;
        std::vector<int32_t> order = walk(
            [&](int32_t i) { return cq(i); }, q_n_, h.first, &tc_cmuq_entry::next,
            [&](int32_t i, std::string& w) {
                const tc_cmuq_entry& e = *cq(i);
                w = unlistable(e.in_use, q_list_[static_cast<size_t>(i)], i);
                if (!w.empty()) return step::STOP;
                // An entry with an impossible length is left out of the queue but its link is
                // followed. As it gets no mark in q_list_, a repair returns it to the pool.
                if (e.length > TC_CMU_MAX) {
                    fault(where + text(": entry %d holds %u bytes", i, unsigned{e.length}));
                    if (repair_) did(text("control-MU queue entry %d given back to the pool", i));
                    return step::SKIP;
                }
                q_list_[static_cast<size_t>(i)] = id;
                return step::KEEP;
            },
            why);
        if (!why.empty()) fault(where + ": " + why + "; the queue ends before it");
        uint16_t unread = 0;
        for (int32_t i : order) unread += cq(i)->read == 0;
        settle_queue(where, [&](int32_t i) { return cq(i); }, h.first, h.last, h.count, h.unread, "unread", order,
                     unread, &tc_cmuq_entry::next, &tc_cmuq_entry::prev);
    }

    // ------------------------------------------------------------ links between the segments

    void muid_links() {
        // From the MU_ID side: a link that the other end does not return is
        // completed when that end names nothing and holds the same
        // distribution (an addition ended between its two writes), else cut.
        for (int32_t m = 0; m < mu_n_; ++m) {
            const int32_t reg = mu_list_[static_cast<size_t>(m)];
            if (reg == NO_LIST) continue;
            const auto c = static_cast<uint16_t>(reg / TC_DIRECTIONS);
            const auto d = static_cast<uint16_t>(reg % TC_DIRECTIONS);
            tc_muid_entry& e = *mu(m);
            if (e.tx_index != NONE) {
                const int32_t t = e.tx_index;
                // Direction 0, send, is the one side that may name transmission entries. The
                // bounds are tested before tx_of_conn() and tx() use the index.
                const bool inside = d == 0 && t >= 0 && t < tx_n_ && tx_of_conn(t, c);
                if (!inside || tx(t)->muid_index != m) {
                    // Both ends must hold the same secure-list element and the other end must name
                    // nothing; then the missing half of the link can be filled in. A transmission
                    // entry that already names another MU_ID is left alone, and the link is cut on
                    // this side.
                    const bool half = inside && tx(t)->muid_index == NONE && tx(t)->sl_entry_id == e.sl_entry_id;
                    fault(text("MU_ID %d of %s %s names transmission entry %d, which does not name it", e.mu_id,
                               conn_label(c).c_str(), dir_name(d), t));
                    if (repair_ && half) {
                        tx(t)->muid_index = m;
                        did(text("transmission entry %d linked to MU_ID entry %d", t, m));
                    } else if (repair_) {
                        e.tx_index = NONE;
                        did(text("MU_ID entry %d no longer names a transmission entry", m));
                    }
                }
            }
            if (e.cmuq_index != NONE) {
                const int32_t q = e.cmuq_index;
                // Registries and control-MU queues share one numbering, so equal numbers mean the
                // same connection and the same direction.
                const bool ok = q >= 0 && q < q_n_ && q_list_[static_cast<size_t>(q)] == reg && cq(q)->muid_index == m;
                if (!ok) {
                    fault(text("MU_ID %d of %s %s names control-MU queue entry %d, which does not name it", e.mu_id,
                               conn_label(c).c_str(), dir_name(d), q));
                    if (repair_) {
                        e.cmuq_index = NONE;
                        did(text("MU_ID entry %d no longer names a queue entry", m));
                    }
                }
            }
        }
        // From the other side, after the MU_ID side settled.
        for (int32_t t = 0; t < tx_n_; ++t) {
            const int32_t l = tx_list_[static_cast<size_t>(t)];
            const int32_t m = tx(t)->muid_index;
            if (l == NO_LIST || m == NONE) continue;
            const uint16_t c = static_cast<uint16_t>(l / TC_PRIORITY_SLOTS);
            // The product is the number of the connection's send registry, direction 0, the one
            // that can hold the other end of this link.
            if (m >= 0 && m < mu_n_ && mu_list_[static_cast<size_t>(m)] == c * TC_DIRECTIONS && mu(m)->tx_index == t)
                continue;
            fault(text("transmission entry %d names MU_ID entry %d, which does not name it", t, m));
            if (!repair_) continue;
            tx(t)->muid_index = NONE;
            did(text("transmission entry %d no longer names a MU_ID entry", t));
        }
        for (int32_t q = 0; q < q_n_; ++q) {
            const int32_t l = q_list_[static_cast<size_t>(q)];
            const int32_t m = cq(q)->muid_index;
            if (l == NO_LIST || m == NONE) continue;
            // A MU_ID keeps one queued unit; an older one stays unlinked.
            if (m >= 0 && m < mu_n_ && mu_list_[static_cast<size_t>(m)] == l && mu(m)->cmuq_index == q) continue;
            fault(text("control-MU queue entry %d names MU_ID entry %d, which does not name it", q, m));
            if (!repair_) continue;
            cq(q)->muid_index = NONE;
            did(text("control-MU queue entry %d no longer names a MU_ID entry", q));
        }
    }

    // ------------------------------------------------------------ pools

    // The free chain must hold every entry that no list keeps, each marked
    // free, once, and end at the tail; pool_used counts the others.
    template <typename At, typename E>
    void pool(const char* name, tc_pool_header& pool, At at, uint16_t n, const std::vector<int32_t>& list_of,
              int32_t E::*next_free) {
        // Counts owners from the list tables and not from in_use, which is one of the things being
        // checked.
        uint32_t kept = 0;
        std::vector<char> on_chain(n, 0);
        for (uint16_t i = 0; i < n; ++i) kept += list_of[i] != NO_LIST;
        bool sound = true;
        std::string why;
        int32_t last = NONE;
        uint32_t chained = 0;
        for (int32_t i = pool.free_head; i != NONE && why.empty();) {
            if (i < 0 || i >= n) why = text("names %d, outside the pool", i);
            else if (on_chain[static_cast<size_t>(i)]) why = text("loops at entry %d", i);
            else if (list_of[static_cast<size_t>(i)] != NO_LIST || at(i)->in_use != 0)
                why = text("names entry %d, which is in use", i);
            if (!why.empty()) break;
            on_chain[static_cast<size_t>(i)] = 1;
            ++chained;
            last = i;
            i = at(i)->*next_free;
        }
        // An empty chain leaves `last` at NONE, so the tail must be NONE as well.
        if (!why.empty()) {
            fault(text("%s pool: the free chain ", name) + why);
            sound = false;
        } else if (pool.free_tail != last) {
            fault(text("%s pool: the free chain ends at %d, its tail says %d", name, last, pool.free_tail));
            sound = false;
        }
        for (int32_t i = 0; i < n; ++i) {
            if (list_of[static_cast<size_t>(i)] != NO_LIST) continue;
            // Entries that a walk dropped still carry their mark and are reported here, in
            // addition to the fault that dropped them.
            if (at(i)->in_use != 0) {
                fault(text("%s entry %d is in use but on no list", name, i));
                sound = false;
            } else if (!on_chain[static_cast<size_t>(i)] && why.empty()) {
                // Reported just when the chain was followed to its end. After a break, each entry
                // behind it would seem to be missing and bury the real fault.
                fault(text("%s entry %d is free but not on the free chain", name, i));
                sound = false;
            }
        }
        if (pool.pool_used != kept) {
            fault(text("%s pool: pool_used %u, but %u entries are in use", name, unsigned{pool.pool_used}, kept));
            sound = false;
        }
        // One fault is enough to rebuild the whole chain. In a pool of 5 where lists keep 1 and 3,
        // it becomes 0, 2, 4, with head 0, tail 4 and pool_used 2.
        if (sound || !repair_) return;
        // Rebuilt in index order from the entries that no list keeps.
        int32_t prev = NONE;
        pool.free_head = NONE;
        for (int32_t i = 0; i < n; ++i) {
            if (list_of[static_cast<size_t>(i)] != NO_LIST) continue;
            E* e = at(i);
            // Clears the mark also on entries that a walk dropped, which is where a repair really
            // gives them back.
            e->in_use = 0;
            e->*next_free = NONE;
            if (prev == NONE) pool.free_head = i;
            else at(prev)->*next_free = i;
            prev = i;
        }
        pool.free_tail = prev;
        pool.pool_used = static_cast<uint16_t>(kept);
        did(text("%s pool: free chain rebuilt, %u entries in use", name, kept));
    }

    void pools() {
        pool("transmission", ws_->txlist->pool, [&](int32_t i) { return tx(i); }, tx_n_, tx_list_,
             &tc_tx_entry::next_free);
        pool("MU_ID", ws_->muid_seg->pool, [&](int32_t i) { return mu(i); }, mu_n_, mu_list_,
             &tc_muid_entry::next_free);
        pool("control-MU queue", ws_->cmuq_seg->pool, [&](int32_t i) { return cq(i); }, q_n_, q_list_,
             &tc_cmuq_entry::next_free);
    }

    // ------------------------------------------------------------ orphans of the secure list

    // A distribution queued for a connection that no transmission entry
    // names is queued again; one whose discard was under way stays as it
    // is for the node's services.
    void orphans() {
        for (auto& [id, el] : sl_) {
            // Skips elements that could not be read, that are no distributions, that are queued
            // for nobody, or that a kept transmission entry names.
            if (!el.readable || !el.distribution || el.queued_conn[0] == 0 || el.tx_names > 0) continue;
            const std::string conn_text(el.queued_conn, strnlen(el.queued_conn, 16));
            if (el.discarding) {
                out_.push_back(text("note: secure-list entry %u for %s was being discarded when its task ended",
                                    unsigned{id}, conn_text.c_str()));
                continue;
            }
            fault(text("secure-list entry %u, queued for %s, is named by no transmission entry", unsigned{id},
                       conn_text.c_str()));
            if (!repair_) continue;
            // Sent under a MU_ID, it may be complete at the partner: queued
            // again as new it could arrive twice. What becomes of it is the
            // send engine's to decide from its MU_ID.
            if (el.taken_on) {
                out_.push_back(text("  not queued again: a send task took it on under MU_ID %d; it stays on the "
                                    "secure list",
                                    el.entry_mu_id));
                continue;
            }
            const int32_t c = conn_named(el.queued_conn);
            const uint8_t* slot = std::find(std::begin(TC_PRIORITY_TABLE), std::end(TC_PRIORITY_TABLE), el.priority);
            // The element's priority must be one of the table's values, as its position there is
            // the slot of the queue that it goes to.
            if (c == NONE || slot == std::end(TC_PRIORITY_TABLE)) {
                out_.push_back("  cannot be queued again: no such connection or priority; it stays on the secure list");
                continue;
            }
            const int32_t t = tc_tx_add_held(ws_, static_cast<uint16_t>(c), static_cast<uint16_t>(slot - TC_PRIORITY_TABLE),
                                             id);
            if (t < 0) {
                out_.push_back("  cannot be queued again: the transmission pool is full; it stays on the secure list");
                continue;
            }
            // Keeps the ownership table and the name count in step with the entry just added, as
            // if a walk had kept it.
            tx_list_[static_cast<size_t>(t)] = c * TC_PRIORITY_SLOTS + static_cast<int32_t>(slot - TC_PRIORITY_TABLE);
            ++el.tx_names;
            did(text("secure-list entry %u queued again as transmission entry %d", unsigned{id}, t));
        }
    }

    // ------------------------------------------------------------ ZELTCMUI records

    // One record named by `id` (TC_NO_ELEMENT: none) must hold `want`; a
    // missing, repeated or different one is written again.
    template <typename R>
    void record(uint16_t& id, const R& want, std::vector<char>& named, const std::string& what) {
        std::string why;
        R have{};
        // The buffer is exactly one record long, so a longer record comes back as
        // CO_SECQ_TOO_SMALL. It exists all the same and is overwritten in place, not added a
        // second time.
        uint32_t length = sizeof have;
        uint8_t key[8];
        bool exists = false;
        if (id == TC_NO_ELEMENT) {
            why = "has no record";
        } else if (named[id]) {
            // The first to claim a record keeps it. For the second, `exists` stays false, so a
            // repair gives it a new record and does not overwrite the one that is shared.
            why = text("shares record %u", unsigned{id});
        } else {
            const uint16_t rc = co_getelt_secq(ws_, ws_->mui_queue, &have, &length, id, key);
            exists = rc == 0 || rc == CO_SECQ_TOO_SMALL;
            if (rc != 0 || length != sizeof have) why = text("names record %u, which cannot be read", unsigned{id});
            else if (std::memcmp(&have, &want, sizeof want) != 0) why = text("differs from its record %u", unsigned{id});
        }
        if (why.empty()) {
            named[id] = 1;
            return;
        }
        fault(what + " " + why);
        if (!repair_) return;
        uint16_t rc = 0;
        if (exists) {
            rc = co_update_secq(ws_, ws_->mui_queue, &want, sizeof want, id);
        } else {
            uint16_t new_id = TC_NO_ELEMENT;
            rc = co_add_secq(ws_, ws_->mui_queue, &want, sizeof want, &new_id, key);
            // The entry takes the new number only after the write has succeeded; a failed addition
            // leaves its old one.
            if (rc == 0) id = new_id;
        }
        if (rc != 0) {
            out_.push_back(text("  the record could not be written (result %u)", unsigned{rc}));
            return;
        }
        named[id] = 1;
        did(text("%s: record %u written", what.c_str(), unsigned{id}));
    }

    void records() {
        std::vector<uint16_t> ids(CO_SECQ_ID_COUNT);
        uint32_t count = 0;
        // Listed before record() adds anything, so the closing loop looks just at records that
        // were there when this pass began.
        if (co_list_secq(ws_, ws_->mui_queue, ids.data(), CO_SECQ_ID_COUNT, &count) != 0) {
            fault("the MU_ID records cannot be listed");
            return;
        }
        // Indexed by record number and sized for the full range of them. TC_NO_ELEMENT is sorted
        // out before the table is used.
        std::vector<char> named(CO_SECQ_ID_COUNT, 0);
        for (uint16_t c = 0; c < TC_MAX_CONNECTIONS; ++c) {
            for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
                tc_muid_registry& reg = ws_->muid_seg->registry[c][d];
                if (reg.registry_flags & REG_NOT_INITIALISED) continue;
                const char(&name)[16] = ws_->ctl->conn[c].name;
                record(reg.registry_record_id, tc_registry_record_of(name, d, reg), named,
                       text("MU_ID registry %s %s", conn_label(c).c_str(), dir_name(d)));
            }
        }
        for (int32_t m = 0; m < mu_n_; ++m) {
            const int32_t reg = mu_list_[static_cast<size_t>(m)];
            if (reg == NO_LIST) continue;
            const auto c = static_cast<uint16_t>(reg / TC_DIRECTIONS);
            const auto d = static_cast<uint16_t>(reg % TC_DIRECTIONS);
            tc_muid_entry& e = *mu(m);
            record(e.record_id, tc_muid_record_of(ws_->ctl->conn[c].name, d, e), named,
                   text("MU_ID %d of %s %s", e.mu_id, conn_label(c).c_str(), dir_name(d)));
        }
        // Must come last: a record counts as left over only after each registry and each listed
        // entry has had its chance to claim it.
        for (uint32_t k = 0; k < count; ++k) {
            if (named[ids[k]]) continue;
            fault(text("MU_ID record %u belongs to no entry or registry", unsigned{ids[k]}));
            if (!repair_) continue;
            if (co_delelt_secq(ws_, ws_->mui_queue, ids[k]) == 0)
                did(text("MU_ID record %u deleted", unsigned{ids[k]}));
        }
    }

    // ------------------------------------------------------------ lock tables

    // Locked MU_IDs are packed at the front, each once, each with its holder
    // when the node keeps holders; the holders move with their slots. A row
    // change that a killed task left half written counts as made: every
    // lock operation finishes it first, and so does the repair.
    void lock_tables() {
        // Without the owner segment, or with one too small for the table, the rows are checked for
        // their MU_IDs alone and holders are not looked at.
        void* seg = co_shmfind(ws_, TC_LOCK_OWNER_SEGMENT);
        auto* owners = seg && co_shmsize(ws_, seg) >= sizeof(tc_muid_lock_owners)
                           ? static_cast<tc_muid_lock_owners*>(seg)
                           : nullptr;
        for (uint16_t c = 0; c < TC_MAX_CONNECTIONS; ++c) {
            for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
                if (repair_ && tc_muid_lock_settle(ws_, c, d))
                    did(text("lock table %s %s: a change left half written finished", conn_label(c).c_str(),
                             dir_name(d)));
                // A journal still pending holds the row as it was meant to become, so the check
                // reads that copy in place of the half-written slots.
                const bool pending = owners && owners->journal[c][d].pending;
                int32_t* slots = ws_->muid_seg->lock_table.slot[c][d];
                const int32_t* seen = pending ? owners->journal[c][d].slot : slots;
                const tc_lock_owner* seen_owner =
                    !owners ? nullptr : pending ? owners->journal[c][d].owner : owners->owner[c][d];
                int32_t packed[TC_LOCK_SLOTS] = {};
                tc_lock_owner packed_owner[TC_LOCK_SLOTS] = {};
                int n = 0;
                bool ownerless = false;
                for (int k = 0; k < TC_LOCK_SLOTS; ++k) {
                    // Empty slots, negative values and repeats are left out: a row that begins 0,
                    // 12, 12, 15 packs to 12, 15 with zeros behind. The search covers the n values
                    // packed so far and not the zeros after them.
                    if (seen[k] <= 0 || std::find(packed, packed + n, seen[k]) != packed + n) continue;
                    if (seen_owner && seen_owner[k].token == 0) {
                        ownerless = true;   // nobody could ever release it
                        continue;
                    }
                    // Written at the same index as its MU_ID, so that each holder moves along with
                    // its lock.
                    if (seen_owner) packed_owner[n] = seen_owner[k];
                    packed[n++] = seen[k];
                }
                // The whole row is compared, zeros included, so a gap shows up even when each
                // MU_ID in it is sound.
                if (std::equal(packed, packed + TC_LOCK_SLOTS, seen) && !ownerless) continue;
                fault(text("lock table %s %s is not packed, or repeats, holds a bad MU_ID or one without its holder",
                           conn_label(c).c_str(), dir_name(d)));
                if (!repair_) continue;
                std::copy(packed, packed + TC_LOCK_SLOTS, slots);
                if (owners) std::copy(packed_owner, packed_owner + TC_LOCK_SLOTS, owners->owner[c][d]);
                did(text("lock table %s %s packed with %d MU_IDs", conn_label(c).c_str(), dir_name(d), n));
            }
        }
    }

    tws* ws_;
    bool repair_;
    std::vector<std::string>& out_;
    // Counts the faults found, whether or not they could be repaired.
    uint32_t faults_ = 0;
    uint16_t tx_n_ = 0, mu_n_ = 0, q_n_ = 0, conns_ = 0;
    bool secure_list_known_ = true;
    std::map<uint16_t, sl_element> sl_;
    // The list that keeps each entry: transmission list conn * 18 + slot,
    // registry or queue conn * 2 + direction; NO_LIST none.
    std::vector<int32_t> tx_list_, mu_list_, q_list_;
};

}  // namespace

// Returns the number of faults found, repaired ones included, so a repair that succeeds still
// returns more than 0 and a second run is needed to see that nothing is left. Findings are added
// to those already in the vector. The caller passes one semaphore for each direction, and they are
// taken and given back in here.
uint32_t tc_check_node(tws* ws, const co_sema_handle table_sema[TC_DIRECTIONS], bool repair,
                       std::vector<std::string>& findings) {
    tc_scope fn(ws, "tc_check_node");
    checker check(ws, repair, findings);
    const uint32_t faults = check.run(table_sema);
    tc_trace(ws, TC_TRC_STATE, fn, "node checked : %lu faults%s", faults, repair ? ", repaired" : "");
    return fn.ret(faults, "return data = %lu");
}
