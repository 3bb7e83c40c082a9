// What ended holders held in the segments: their counts and their claims of
// a registry's resynchronisation, given back by the recovery and named (and,
// with repair, given back) by the node check.
#include <string>
#include <vector>

#include "admin/recover_parts.h"
#include "tc/common/moxtucm2_holders.h"
#include "tc/common/moxtucm2_services.h"

namespace zelnode {
namespace recovery {

// Works on the node totals first, then on one direction at a time. Each semaphore is given back
// before the next is taken, so this function never holds two of them at once. Only what was really
// given back adds a line to done, so a node without dead holders leaves it as it was.
void give_back_dead_holders(tws* ws, const co_sema_handle tables[TC_DIRECTIONS], std::vector<std::string>& done) {
    static const char fn[] = "give_back_dead_holders";
    tc_sema_take(ws, ws->sss_sema, fn, kModule);
    const uint32_t totals = tc_count_give_back_dead(ws, TC_DIRECTIONS, TC_HELD_TOTAL);
    tc_sema_give(ws, ws->sss_sema, fn, kModule);
    if (totals > 0) done.push_back(text("%u units of the node totals held by ended tasks given back", totals));
    // The count comes from the shared segment, so it is capped here to keep c within the
    // connections the tables have room for.
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
        tc_sema_take(ws, tables[d], fn, kModule);
        // Task and conversation counts are kept per direction, so they are given back under that
        // direction's table semaphore, in the same hold as the claims below.
        const uint32_t counts = tc_count_give_back_dead(ws, d, TC_HELD_TASK | TC_HELD_CONVERSATION);
        for (uint16_t c = 0; c < count; ++c)
            if (tc_resynch_free_dead_claim(ws, c, d))
                done.push_back(text("connection %u direction %u: the resynchronisation claim of an ended task given "
                                    "back",
                                    unsigned{c}, unsigned{d}));
        tc_sema_give(ws, tables[d], fn, kModule);
        if (counts > 0)
            done.push_back(text("direction %u: %u task and conversation counts held by ended tasks given back",
                                unsigned{d}, counts));
    }
}

}  // namespace recovery

using recovery::text;

// Returns the number of findings, one line each: every dead claim counts one, but all ended tasks
// with counts together count one. Two dead claims and three such tasks give 3, not 5.
uint32_t check_holders(const std::string& node, tws* ws, const co_sema_handle tables[TC_DIRECTIONS], bool repair,
                       std::vector<std::string>& lines) {
    uint32_t found = 0;
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t d = 0; d < TC_DIRECTIONS; ++d)
        for (uint16_t c = 0; c < count; ++c)
            if (tc_resynch_claim_dead(ws, c, d)) {
                ++found;
                lines.push_back(text("connection %s direction %u: its resynchronisation is claimed by a task that has "
                                     "ended (process %d); zelnode recover or zelnode check --repair gives the "
                                     "claim back",
                                     tc_conn_name(ws, c), unsigned{d}, int{tc_resynch_claimer_pid(ws, c, d)}));
            }
    if (const uint32_t dead = tc_count_dead_holdings(ws)) {
        ++found;
        lines.push_back(text("%u ended tasks still hold task or conversation counts; zelnode recover or zelnode check "
                             "--repair gives them back",
                             dead));
    }
    if (found > 0 && repair) {
        // Held to the end of this block, so it covers the whole give-back. Inside a recovery of
        // this same process it only deepens the hold; otherwise it may wait for another process.
        const recovery::recovery_lock lock(node);
        if (!lock.error().empty()) {
            lines.push_back("not repaired: " + lock.error());
            return found;
        }
        // Judges the holders afresh instead of using the findings above, and adds its lines after
        // them.
        recovery::give_back_dead_holders(ws, tables, lines);
    }
    // Still the number found before the repair, so a repaired node also returns non-zero here.
    return found;
}

}  // namespace zelnode
