// zelnode show: the node's shared state, readably. The segments may have been
// damaged by a dying task, so every count and index read from them is checked
// before it is used.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>

#include "admin/zelnode.h"
#include "zel_cause.h"
#include "zel_node.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/formats/ds_control_block.h"
#include "zel_cursor.h"
#include "zelco.h"
#include "zelfs.h"

namespace zelnode {
namespace {

// Prints a node's shared memory segments and its secure list as text on standard output. cmd_show
// first opens and closes an agent_view, then attaches the segments under a task of its own and
// hands the resulting node_segments to one section printer after another. Small text helpers turn
// sentinels, flags and codes into words, and walk_entry guards the steps along linked lists. The
// secure-list part joins two sources: sl_references indexes the shared lists by secure-list id,
// and show_control_block prints an element beside the references found for it. That last function
// has external linkage because the routing command prints its entries with it too.
const char* const DIRECTION_NAMES[TC_DIRECTIONS] = {"send", "receive"};

// The flag comes from shared memory, so a value outside the enumeration is possible; it is printed
// as its number with "(unknown)" and not forced into a known state.
std::string exit_flag_text(int16_t flag) {
    switch (flag) {
        case static_cast<int16_t>(TC_EXIT_FLAG::RUN): return "0 (run)";
        case static_cast<int16_t>(TC_EXIT_FLAG::QUIESCE): return "1 (quiesce)";
        case static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW): return "2 (stop now)";
        default: return std::to_string(flag) + " (unknown)";
    }
}

// Zero stands for an event that has not happened, so it must be caught before the conversion,
// which would show it as the start of 1970. Other values are seconds since the epoch in UTC: 86400
// gives "1970-01-02 00:00:00 UTC". gmtime_r fills a local tm, so no static buffer is shared.
std::string time_text(uint32_t seconds) {
    if (seconds == 0) return "never";
    const time_t t = seconds;
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return buf;
}

// Only TC_NO_ENTRY reads as "none". Other negative or oversized links are printed as they are, so
// that a damaged link stays visible in the output.
std::string link_text(int32_t link) { return link == TC_NO_ENTRY ? "none" : std::to_string(link); }

std::string element_text(uint16_t id) { return id == TC_NO_ELEMENT ? "none" : std::to_string(id); }

// Builds a comma-separated list in a fixed order, or "none" when no bit is set. Known and unknown
// bits can appear together.
std::string registry_flags_text(uint16_t flags) {
    std::string s;
    auto add = [&](uint16_t bit, const char* name) {
        // The separator is added only after a bit has matched and only when a name is already
        // there, so the list neither starts with a comma nor has an empty place.
        if (!(flags & bit)) return;
        if (!s.empty()) s += ", ";
        s += name;
    };
    add(REG_NOT_INITIALISED, "never reset");
    add(REG_RESYNCH_NEEDED, "resynchronisation needed");
    add(REG_RESYNCH_CLAIMED, "resynchronisation claimed");
    // The test masks out the three known bits. When something remains, flags is not zero, so
    // passing the whole value as the bit makes add accept it and append "unknown bits" once,
    // however many unknown bits there are.
    if (flags & ~(REG_NOT_INITIALISED | REG_RESYNCH_NEEDED | REG_RESYNCH_CLAIMED)) add(flags, "unknown bits");
    return s.empty() ? "none" : s;
}

// Takes the field by array reference so that its width comes from its type and cannot be given
// wrongly. A char pointer does not match; names_text, which receives pointers, calls field_text
// with the width itself.
template <size_t N>
std::string text(const char (&field)[N]) {
    return field_text(field, N);
}

// The flags are read through the tc_get accessors and not straight from the segment. In
// task_total, as in the other per-direction arrays, index 0 is send and 1 is receive.
void show_node(const node_segments& seg) {
    const tc_control_segment* ctl = seg.ctl;
    std::printf("local: RGN %s REN %s\n", text(ctl->local_rgn).c_str(), text(ctl->local_ren).c_str());
    std::printf("flags: exit %s, shutdown %u, ready %u\n", exit_flag_text(tc_get_exit_flag(ctl)).c_str(),
                unsigned{tc_get_shutdown(ctl)}, unsigned{tc_get_ready(ctl)});
    std::printf("tasks: send %u, receive %u\n", unsigned{ctl->task_total[0]}, unsigned{ctl->task_total[1]});
    std::printf("select timeout: %" PRIu32 " s\n", ctl->select_timeout);
    // The shutdown flag is read again here, separately from the value printed above; a cause is
    // looked for in the node directory only when it is set.
    if (tc_get_shutdown(ctl) != 0) show_stop_cause(zelco::node_dir());
}

// Each pool as its header counts it; the free count is what the header
// implies, not a walk of the free chain.
void show_pool(const char* name, const tc_pool_header& p) {
    const std::string chain = "(free chain " + link_text(p.free_head) + " .. " + link_text(p.free_tail) + ")";
    // Must come before the subtraction below, which is unsigned: a pool of 100 with 101 in use
    // would otherwise show 4294967295 free. The damaged line prints "-" in the free column and
    // still shows the chain ends.
    if (p.pool_used > p.pool_max) {
        std::printf("  %-13s %6u %7u %7s  %s (in use is above the size: damaged)\n", name, unsigned{p.pool_max},
                    unsigned{p.pool_used}, "-", chain.c_str());
        return;
    }
    std::printf("  %-13s %6u %7u %7u  %s\n", name, unsigned{p.pool_max}, unsigned{p.pool_used},
                unsigned{p.pool_max} - unsigned{p.pool_used}, chain.c_str());
}

// The heading's column widths go with the format strings in show_pool; change them together or the
// columns no longer line up.
void show_pools(const node_segments& seg) {
    std::printf("pools:           size  in use    free\n");
    show_pool("transmission", seg.txlist->pool);
    show_pool("MU_ID", seg.muid->pool);
    show_pool("control-MU", seg.cmuq->pool);
}

// conn_type decides which member of transport is read. For a type that is neither TCP/IP nor LU
// 6.2 only the number is printed, since nothing tells which member would be meaningful.
void show_transport(const tc_connection_entry& e) {
    if (e.conn_type == static_cast<uint8_t>(CONN_TYPE::TCPIP)) {
        std::printf("      type tcpip, host %s, select timeout %" PRIu32 " s\n", text(e.transport.tcpip.host).c_str(),
                    e.transport.tcpip.select_timeout);
    } else if (e.conn_type == static_cast<uint8_t>(CONN_TYPE::LU62)) {
        std::printf("      type lu62\n");
        // The LU 6.2 block exists once per direction, so send and receive can name different
        // destinations, partners and modes.
        for (int d = 0; d < TC_DIRECTIONS; ++d) {
            const tc_lu62_block& b = e.transport.lu62[d];
            std::printf("      lu62 %s: symbolic destination %s, partner LU %s, mode %s\n", DIRECTION_NAMES[d],
                        text(b.symbolic_destination).c_str(), text(b.partner_lu).c_str(), text(b.mode_name).c_str());
        }
    } else {
        std::printf("      type %u (unknown)\n", unsigned{e.conn_type});
    }
}

void show_connections(const node_segments& seg) {
    const tc_control_segment* ctl = seg.ctl;
    // Copied to a local so that the limit applied below holds for the whole loop, even if the
    // count in shared memory changes while the connections are printed.
    unsigned count = ctl->conn_count;
    std::printf("connections: %u\n", count);
    // conn, hold and registry are indexed by this number. A count equal to TC_MAX_CONNECTIONS is
    // still valid; only a larger one is reported and cut down.
    if (count > TC_MAX_CONNECTIONS) {
        std::printf("  (count is above %u: the segment is damaged; showing %u)\n", unsigned{TC_MAX_CONNECTIONS},
                    unsigned{TC_MAX_CONNECTIONS});
        count = TC_MAX_CONNECTIONS;
    }
    for (unsigned c = 0; c < count; ++c) {
        const tc_connection_entry& e = ctl->conn[c];
        std::printf("  %u %s\n", c, text(e.name).c_str());
        std::printf("      partner: RGN %s REN %s\n", text(e.partner_rgn).c_str(), text(e.partner_ren).c_str());
        show_transport(e);
        std::printf("      retry limit %u, completion reports per reset %u\n", unsigned{e.retry_limit},
                    unsigned{e.crmu_limit});
        for (int d = 0; d < TC_DIRECTIONS; ++d)
            std::printf("      %s: tasks %u, conversations %u, last failed allocation %s\n", DIRECTION_NAMES[d],
                        unsigned{e.counts[d].tasks}, unsigned{e.counts[d].conversations},
                        time_text(e.failed_alloc_time[d]).c_str());
        const tc_hold_entry& h = ctl->hold.entry[c];
        std::printf("      hold: type %u, record %s, raised %s\n", unsigned{h.hold_type},
                    element_text(h.hold_record_id).c_str(), time_text(h.hold_time).c_str());
        // Type 0 is no hold. For the others the reason depends on the send registry's flags as
        // well (index 0): hold_reason words a no-new-work hold differently when REG_RESYNCH_NEEDED
        // is set.
        if (h.hold_type != 0)
            std::printf("      held: %s; zelnode release %s releases it\n",
                        hold_reason(h.hold_type, seg.muid->registry[c][0].registry_flags).c_str(),
                        text(e.name).c_str());
        // The registries live in the MU_ID segment, not in the control segment, but use the same
        // connection index, so row c here belongs to the connection named above.
        for (int d = 0; d < TC_DIRECTIONS; ++d) {
            const tc_muid_registry& r = seg.muid->registry[c][d];
            std::printf("      registry %s: flags 0x%X (%s), next MU_ID %" PRId32 ", record %s\n", DIRECTION_NAMES[d],
                        unsigned{r.registry_flags}, registry_flags_text(r.registry_flags).c_str(), r.next_mu_id,
                        element_text(r.registry_record_id).c_str());
        }
    }
}

void show_tokens(const node_segments& seg) {
    unsigned claimed = 0;
    // A first pass over all slots, because the total is printed ahead of the list. The comparison
    // makes any nonzero in_use count as exactly one.
    for (const tc_token_slot& t : seg.ctl->token) claimed += t.in_use != 0;
    std::printf("token slots claimed: %u\n", claimed);
    for (unsigned n = 0; n < TC_TOKEN_SLOTS; ++n) {
        const tc_token_slot& t = seg.ctl->token[n];
        if (!t.in_use) continue;
        // A slot can be claimed before it has a connection; TC_NO_CONN marks that state and must
        // not be printed as a connection number.
        if (t.conn == TC_NO_CONN)
            std::printf("  %s%03u unbound\n", TC_TOKEN_PREFIX, n);
        else
            std::printf("  %s%03u connection %u\n", TC_TOKEN_PREFIX, n, unsigned{t.conn});
    }
}

// ---------------------------------------------------------------- lists
//
// The sections below walk lists whose links live in shared memory. An index
// outside the pool, a free entry or a walk longer than the pool is reported
// and ends that list, never followed.

unsigned shown_conn_count(const node_segments& seg) {
    // Limits the count in the same way as show_connections but silently, since that section
    // already reports the damage.
    return seg.ctl->conn_count < TC_MAX_CONNECTIONS ? seg.ctl->conn_count : TC_MAX_CONNECTIONS;
}

// The list sections go through all TC_MAX_CONNECTIONS rows, so entries under an index beyond the
// count are still found. Such a row is labelled with its number alone: with a count of 2,
// connection 3 gets no name.
std::string conn_label(const node_segments& seg, unsigned c) {
    std::string s = "connection " + std::to_string(c);
    if (c < shown_conn_count(seg)) s += " " + text(seg.ctl->conn[c].name);
    return s;
}

// Zero means that no timer runs. It is caught here because time_text would turn it into "never".
std::string timer_text(uint32_t start) { return start ? "started " + time_text(start) : "off"; }

// The entry at the next index of a walk, or null (saying why, unless the
// walk is quiet) when the walk must stop there.
template <typename Entry, typename Segment>
const Entry* walk_entry(const Segment* seg, const Entry* (*at)(const Segment*, int32_t), int32_t index,
                        uint16_t entries, unsigned steps, bool quiet = false) {
    // The caller ends its loop on TC_NO_ENTRY before calling, so a negative index that arrives
    // here is a bad link and not the end of a list. The check must precede the call of at, which
    // gets the index unchanged.
    if (index < 0 || index >= entries) {
        if (!quiet)
            std::printf("    (link %" PRId32 " is outside the pool of %u entries: the list is damaged)\n", index,
                        unsigned{entries});
        return nullptr;
    }
    // The caller counts the entries already visited in steps. A sound list cannot visit more
    // entries than the pool has, so reaching that number proves a loop. In a pool of 4 where 0
    // links to 1 and 1 back to 0, the walk returns 0, 1, 0, 1 and stops at step 4.
    if (steps >= entries) {
        if (!quiet) std::printf("    (the list is longer than the pool: it loops; stopped)\n");
        return nullptr;
    }
    const Entry* e = at(seg, index);
    if (!e->in_use && !quiet)
        std::printf("    (entry %" PRId32 " is linked but free: the list is damaged)\n", index);
    return e;
}

// The table's order follows the stored values, from 0 for "none". The bound is checked because the
// value comes from shared memory; 5 or more gives "unknown".
const char* disposition_name(uint16_t d) {
    static const char* const names[] = {"none", "routed", "purged", "discarded", "reported"};
    return d < std::size(names) ? names[d] : "unknown";
}

// Indexed by the stored ready state, so 2 is "resume". A new state has to be added at the place of
// its number.
const char* ready_name(uint16_t r) {
    static const char* const names[] = {"not ready", "new", "resume", "resend"};
    return r < std::size(names) ? names[r] : "unknown";
}

// The heading is printed with the first list that has entries, so a node without MU_ID entries
// shows nothing for this section. The other list sections do the same.
void show_muid_entries(const node_segments& seg) {
    bool any = false;
    for (unsigned c = 0; c < TC_MAX_CONNECTIONS; ++c) {
        for (unsigned d = 0; d < TC_DIRECTIONS; ++d) {
            const tc_muid_registry& r = seg.muid->registry[c][d];
            if (r.first == TC_NO_ENTRY) continue;
            if (!any) std::printf("MU_ID entries:\n");
            any = true;
            std::printf("  %s %s:\n", conn_label(seg, c).c_str(), DIRECTION_NAMES[d]);
            unsigned steps = 0;
            // The body moves i to the next entry and the loop header counts the step. Both are
            // needed: without the count walk_entry could not detect a loop.
            for (int32_t i = r.first; i != TC_NO_ENTRY; ++steps) {
                const tc_muid_entry* at =
                    walk_entry<tc_muid_entry>(seg.muid, tc_muid_entry_at, i, seg.muid_entries, steps);
                if (!at) break;
                const tc_muid_entry& e = *at;
                std::printf("    MU_ID %" PRId32 " %s, instance %d, tx %s, sl %s, timer %s, cmuq %s, report code "
                            "0x%08" PRIX32 ", disposition %u (%s) [entry %" PRId32 "]\n",
                            e.mu_id, muid_state_name(e.state), int{e.instance}, link_text(e.tx_index).c_str(),
                            element_text(e.sl_entry_id).c_str(), timer_text(e.timer_start).c_str(),
                            link_text(e.cmuq_index).c_str(), e.sense_code, unsigned{e.disposition},
                            disposition_name(e.disposition), i);
                i = e.next;
            }
        }
    }
}

// The lock table and the owner table are parallel: slot k of a connection and direction has its
// MU_ID in one and the process that holds it in the other.
void show_locks(const node_segments& seg) {
    bool any = false;
    for (unsigned c = 0; c < TC_MAX_CONNECTIONS; ++c) {
        for (unsigned d = 0; d < TC_DIRECTIONS; ++d) {
            std::string locked;
            for (unsigned k = 0; k < TC_LOCK_SLOTS; ++k) {
                const int32_t mu_id = seg.muid->lock_table.slot[c][d][k];
                // MU_ID 0 marks a free slot. Slots are not packed, so the scan goes on past a free
                // one.
                if (mu_id == 0) continue;
                if (!locked.empty()) locked += ", ";
                locked += std::to_string(mu_id) + " (pid " + std::to_string(seg.owners->owner[c][d][k].pid) + ")";
            }
            if (locked.empty()) continue;
            if (!any) std::printf("locked MU_IDs:\n");
            any = true;
            std::printf("  %s %s: %s\n", conn_label(seg, c).c_str(), DIRECTION_NAMES[d], locked.c_str());
        }
    }
}

void show_cmu_queues(const node_segments& seg) {
    bool any = false;
    for (unsigned c = 0; c < TC_MAX_CONNECTIONS; ++c) {
        for (unsigned d = 0; d < TC_DIRECTIONS; ++d) {
            const tc_cmuq_head& h = seg.cmuq->head[c][d];
            // A queue is left out only when both its link and its count say that it is empty. One
            // with no first entry but a count above zero is still shown, so the disagreement can
            // be seen.
            if (h.first == TC_NO_ENTRY && h.count == 0) continue;
            if (!any) std::printf("control-MU queues:\n");
            any = true;
            std::printf("  %s %s: %u entries, %u unread\n", conn_label(seg, c).c_str(), DIRECTION_NAMES[d],
                        unsigned{h.count}, unsigned{h.unread});
            unsigned steps = 0;
            for (int32_t i = h.first; i != TC_NO_ENTRY; ++steps) {
                const tc_cmuq_entry* at =
                    walk_entry<tc_cmuq_entry>(seg.cmuq, tc_cmuq_entry_at, i, seg.cmuq_entries, steps);
                if (!at) break;
                const tc_cmuq_entry& e = *at;
                std::string hex;
                // The stored length is limited to TC_CMU_MAX before it bounds the reads of e.cmu.
                // The line below still prints the stored length, marked as damaged when it is too
                // long.
                const unsigned length = e.length <= TC_CMU_MAX ? e.length : TC_CMU_MAX;
                // At most 16 bytes are shown: a length of 20 gives 32 hex digits followed by
                // "...", a length of 16 gives 32 digits and no dots.
                for (unsigned b = 0; b < length && b < 16; ++b) {
                    char two[4];
                    std::snprintf(two, sizeof two, "%02X", unsigned{e.cmu[b]});
                    hex += two;
                }
                if (length > 16) hex += "...";
                std::printf("    entry %" PRId32 ": length %u%s, read %u, MU_ID entry %s, %s\n", i, unsigned{e.length},
                            e.length > TC_CMU_MAX ? " (too long: damaged)" : "", unsigned{e.read},
                            link_text(e.muid_index).c_str(), hex.c_str());
                i = e.next;
            }
        }
    }
}

void show_tx_lists(const node_segments& seg) {
    bool any = false;
    for (unsigned c = 0; c < TC_MAX_CONNECTIONS; ++c) {
        for (unsigned p = 0; p < TC_PRIORITY_SLOTS; ++p) {
            const tc_tx_prty_queue& q = seg.txlist->conn[c].prty[p];
            // As with the control-MU queues, a slot whose first link and count disagree is not
            // skipped. The slot number p is also the index into TC_PRIORITY_TABLE, which gives the
            // priority value printed beside it.
            if (q.first == TC_NO_ENTRY && q.count == 0) continue;
            if (!any) std::printf("transmission lists:\n");
            any = true;
            std::printf("  %s priority slot %u (X'%02X'): %u entries, %u ready\n", conn_label(seg, c).c_str(), p,
                        unsigned{TC_PRIORITY_TABLE[p]}, unsigned{q.count}, unsigned{q.ready_count});
            unsigned steps = 0;
            for (int32_t i = q.first; i != TC_NO_ENTRY; ++steps) {
                const tc_tx_entry* at = walk_entry<tc_tx_entry>(seg.txlist, tc_tx_entry_at, i, seg.tx_entries, steps);
                if (!at) break;
                const tc_tx_entry& e = *at;
                std::printf("    entry %" PRId32 ": sl %s, ready %u (%s), taken %u, attempts %u, MU_ID entry %s\n", i,
                            element_text(e.sl_entry_id).c_str(), unsigned{e.ready_state}, ready_name(e.ready_state),
                            unsigned{e.taken}, unsigned{e.attempts}, link_text(e.muid_index).c_str());
                i = e.next;
            }
        }
    }
}

// ---------------------------------------------------------------- queued distributions
//
// Each element of the secure list, decoded, with the list entries of this
// node that name it: a distribution that no transmission entry and no MU_ID
// entry names is never sent.

// Where each secure-list entry is named in the shared lists.
std::map<uint16_t, std::vector<std::string>> sl_references(const node_segments& seg) {
    // One id can have several references, for example a transmission entry and the MU_ID that
    // carries it, so each id maps to a list of sentences.
    std::map<uint16_t, std::vector<std::string>> refs;
    for (unsigned c = 0; c < TC_MAX_CONNECTIONS; ++c) {
        for (unsigned p = 0; p < TC_PRIORITY_SLOTS; ++p) {
            unsigned steps = 0;
            for (int32_t i = seg.txlist->conn[c].prty[p].first; i != TC_NO_ENTRY; ++steps) {
                // Walks quietly because cmd_show later prints the same lists through show_tx_lists
                // and show_muid_entries, which report the damage. Here a bad link just ends the
                // walk, and the references found before it are kept.
                const tc_tx_entry* e =
                    walk_entry<tc_tx_entry>(seg.txlist, tc_tx_entry_at, i, seg.tx_entries, steps, true);
                if (!e) break;
                // The secure-list id in a free entry says nothing about a queued distribution, so
                // it is not recorded.
                if (e->in_use)
                    refs[e->sl_entry_id].push_back("queued for " + conn_label(seg, c) + " as transmission entry " +
                                                   std::to_string(i) + " (priority slot " + std::to_string(p) +
                                                   ", " + ready_name(e->ready_state) +
                                                   (e->taken ? ", taken by a send task)" : ")"));
                i = e->next;
            }
        }
        for (unsigned d = 0; d < TC_DIRECTIONS; ++d) {
            unsigned steps = 0;
            for (int32_t i = seg.muid->registry[c][d].first; i != TC_NO_ENTRY; ++steps) {
                const tc_muid_entry* e =
                    walk_entry<tc_muid_entry>(seg.muid, tc_muid_entry_at, i, seg.muid_entries, steps, true);
                if (!e) break;
                if (e->in_use)
                    refs[e->sl_entry_id].push_back("carried on " + conn_label(seg, c) + " " + DIRECTION_NAMES[d] +
                                                   " by MU_ID " + std::to_string(e->mu_id) + " (" +
                                                   muid_state_name(e->state) + ")");
                i = e->next;
            }
        }
    }
    return refs;
}

// The arguments have to point to fields of at least 8 bytes, as that width is passed on for each.
// The last two names are added when either is present, so the text has two parts or four, and one
// of the four can be empty.
std::string names_text(const char* rgn, const char* ren, const char* dgn, const char* den) {
    std::string s = field_text(rgn, 8) + "." + field_text(ren, 8);
    if (dgn[0] || den[0]) s += "." + field_text(dgn, 8) + "." + field_text(den, 8);
    return s;
}

// Prints the stored parts as they are, without checking them against the calendar, so an
// impossible date shows up as such.
std::string date_time_text(const ds_date_time& t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u UTC", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
    return buf;
}

// A UFID as its three stored words: object number, type, check value.
std::string ufid_text(const fs_ufid& u) {
    // The words are read as little-endian whatever the host's byte order: the bytes 01 00 00 00
    // print as 00000001. "?" is returned when the UFID has fewer than the 12 bytes the three words
    // take.
    zel::byte_reader r(u.bytes, sizeof u.bytes);
    uint32_t number = 0, type = 0, check = 0;
    if (!r.get_u32_le(number) || !r.get_u32_le(type) || !r.get_u32_le(check)) return "?";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08" PRIX32 " %08" PRIX32 " %08" PRIX32, number, type, check);
    return buf;
}

// "none", or the object's size as its file holds it and its UFID.
std::string object_text(void* ws, const fs_ufid& u) {
    if (fs_ufid_is_none(u)) return "none";
    char path[FS_NAME_SIZE];
    // Asks the file server for the path first and stats the file only if that worked, because path
    // is not to be used otherwise. The two failures have different wording, and the UFID is
    // appended in either case so that the object can still be identified.
    const int16_t rc = db_ufid_getname(ws, &u, 0, 0, path);
    std::string size;
    struct stat st {};
    if (rc != FS_UFID_OK)
        size = "missing from the file server (result " + std::to_string(rc) + ")";
    else if (stat(path, &st) != 0)
        size = std::string("its file cannot be read (") + std::strerror(errno) + ")";
    else
        size = std::to_string(st.st_size) + " bytes";
    return size + ", UFID " + ufid_text(u);
}

const char* hold_name(uint16_t hold) {
    static const char* const names[] = {"no agent", "the receiving agent", "the sending agent"};
    return hold < std::size(names) ? names[hold] : "unknown";
}

}  // namespace

// The caller passes the element with its actual length, and refs as finished sentences to print
// below the entry. The secure list passes what sl_references found; routing passes one sentence
// naming its notice.
void show_control_block(void* ws, uint16_t id, const uint8_t* element, uint32_t length,
                        const std::vector<std::string>& refs) {
    // Checked before the header is copied out, since a shorter element does not hold all the
    // fields printed below.
    if (length < DS_CB_HEADER_SIZE) {
        std::printf("  entry %u: %" PRIu32 " bytes, shorter than a control block: damaged\n", unsigned{id}, length);
        return;
    }
    ds_control_block cb;
    // Copied and not cast, because a byte pointer promises no alignment suitable for the
    // structure.
    std::memcpy(&cb, element, sizeof cb);
    // Only the REPORT type is treated as a report; any other value, even an unknown one, is shown
    // as a distribution.
    const bool report = cb.entry_type == static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT);
    std::printf("  entry %u: %s, priority X'%02X', origin %s at %s, sequence %" PRId32 "\n", unsigned{id},
                report ? "report" : "distribution", unsigned{cb.service_params.priority},
                names_text(cb.origin_names.rgn, cb.origin_names.ren, cb.origin_names.dgn, cb.origin_names.den).c_str(),
                date_time_text(cb.origin_time).c_str(), cb.sequence_number);
    if (refs.empty()) std::printf("      queued nowhere: no transmission entry or MU_ID entry names it\n");
    for (const std::string& r : refs) std::printf("      %s\n", r.c_str());
    if (report) {
        std::printf("      reports on entry %s, %u bytes of condition report\n", element_text(cb.related_sl_id).c_str(),
                    unsigned{cb.report_length});
    } else {
        const std::span<const uint8_t> variable = ds_cb_variable(element, length);
        // Counts the whole destination entries that fit in the variable part; a partial one at the
        // end is dropped by the division.
        const size_t stored = variable.size() / sizeof(ds_destination_entry);
        std::printf("      destinations (%" PRIu32 "):", cb.dest_count);
        zel::byte_reader entries(variable);
        ds_destination_entry d;
        // Stops at the header's count or when no further entry can be read, whichever comes first.
        // With a count of 5 and room for 3, three names are printed and then the note about 3
        // stored.
        for (size_t i = 0; i < cb.dest_count && ds_get_destination(entries, d); ++i)
            std::printf(" %s", names_text(d.rgn, d.ren, d.dgn, d.den).c_str());
        if (cb.dest_count > stored) std::printf(" (only %zu stored: damaged)", stored);
        std::printf("\n");
    }
    std::printf("      agent object: %s\n", object_text(ws, cb.agent_ufid).c_str());
    std::printf("      server object: %s\n", object_text(ws, cb.server_ufid).c_str());
    // An entry_mu_id of 0 means none. The temporary string behind c_str() lives until the whole
    // printf call has ended.
    std::printf("      held by %s, MU_ID %s\n", hold_name(cb.tc_hold),
                cb.entry_mu_id ? std::to_string(cb.entry_mu_id).c_str() : "none");
}

namespace {

// The result and, where the call noted one, the system's reason.
std::string failure_text(uint16_t rc) {
    // The cause is fetched when the text is made, so callers do this straight after the failed
    // call and before they close the queue.
    const std::string cause = zelco::last_cause();
    return "result " + std::to_string(rc) + (cause.empty() ? "" : ": " + cause);
}

// False when the list cannot be shown (said with its cause).
bool show_secure_list(void* ws, const node_segments& seg) {
    co_secq_handle queue = 0;
    if (const uint16_t rc =
            co_open_secq(ws, TC_SEQ_QUEUE.name, &queue, TC_SECQ_COUNT, TC_SEQ_QUEUE.element_size, TC_SEQ_QUEUE.mode);
        rc != 0) {
        std::printf("secure list: cannot be opened (%s)\n", failure_text(rc).c_str());
        return false;
    }
    // Room for CO_SECQ_ID_COUNT ids is passed to the call; the vector is then cut to the number
    // listed, so that the loop below does not take unused zeros for ids.
    std::vector<uint16_t> ids(CO_SECQ_ID_COUNT);
    uint32_t count = 0;
    if (const uint16_t rc = co_list_secq(ws, queue, ids.data(), static_cast<uint32_t>(ids.size()), &count); rc != 0) {
        std::printf("secure list: cannot be listed (%s)\n", failure_text(rc).c_str());
        // Closing a queue that was only read: nothing is left to do when it fails.
        (void)co_close_secq(ws, queue);
        return false;
    }
    ids.resize(count);
    std::printf("secure list (queued distributions and reports): %zu entries\n", ids.size());
    // Built once for the whole list, and after the ids were taken. Built earlier, it would miss
    // the references of a distribution queued in between, which would then show as queued nowhere.
    const auto refs = sl_references(seg);
    std::vector<uint8_t> element(CO_SECQ_MAX_ELEMENT);
    for (uint16_t id : ids) {
        // Set again on each pass because the call takes it as the buffer's size and leaves the
        // element's length in it. Carried over, a short element would make the buffer look too
        // small for the next one.
        uint32_t length = static_cast<uint32_t>(element.size());
        uint8_t key[8];
        const uint16_t rc = co_getelt_secq(ws, queue, element.data(), &length, id, key);
        if (rc == CO_SECQ_NOT_FOUND) continue;   // deleted since it was listed
        // One unreadable entry is reported in its place and the rest are still shown. The function
        // returns true all the same: false is kept for a list that could not be opened or listed.
        if (rc != 0) {
            std::printf("  entry %u: cannot be read (%s)\n", unsigned{id}, failure_text(rc).c_str());
            continue;
        }
        // An id without references gets an empty list, which show_control_block prints as queued
        // nowhere.
        const auto r = refs.find(id);
        show_control_block(ws, id, element.data(), length, r == refs.end() ? std::vector<std::string>{} : r->second);
    }
    // Closing a queue that was only read: nothing is left to do when it fails.
    (void)co_close_secq(ws, queue);
    return true;
}

}  // namespace

int cmd_show(const std::string& node, const std::vector<std::string>&) {
    // After a reboot the segments are built again from the records before
    // they are shown; a node that cannot be written is shown as it is.
    std::string not_built;
    {
        // The inner scope ends the view before the node_task below begins, and its error is copied
        // out because the view is gone by the time it is printed.
        const agent_view built(node);
        not_built = built.error();
    }
    node_task task(node);
    node_segments seg;
    // attach_all runs only with a workspace. An empty string means success, so either failure ends
    // the command before anything reads seg.
    const std::string err = task.ws() ? attach_all(task.ws(), seg) : std::string("cannot start the task");
    if (!err.empty()) {
        std::fprintf(stderr, "zelnode: node %s: %s\n", node.c_str(), err.c_str());
        return EXIT_FAILED;
    }
    std::printf("node: %s\n", node.c_str());
    for (auto section : {show_node, show_pools, show_connections, show_tokens}) section(seg);
    // Shown between the two groups of sections. Its result is only kept here, so a secure list
    // that cannot be read does not suppress the lists after it.
    const bool listed = show_secure_list(task.ws(), seg);
    for (auto section : {show_muid_entries, show_locks, show_cmu_queues, show_tx_lists}) section(seg);
    // What is shown is as far as it could be read: a part that could not be
    // is a failure of the command, with its cause. A node that the other
    // programs refuse is shown all the same, to see what the refusal is
    // about, and the command says that it is not fit for use.
    if (!not_built.empty()) std::fprintf(stderr, "zelnode: node %s: %s\n", node.c_str(), not_built.c_str());
    // A list that could not be shown outranks a refused node: with both, the exit code is
    // EXIT_FAILED, while the refusal has already been written to standard error.
    if (!listed) return EXIT_FAILED;
    return not_built.empty() ? EXIT_DONE : EXIT_SHOWN_REFUSED;
}

}  // namespace zelnode
