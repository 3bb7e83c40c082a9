// The recovery's part for receptions: the units that dead receive tasks
// were in the middle of, finished with the receive engine's own recovery.
#include <cstdint>
#include <string>
#include <vector>

#include "admin/recover_parts.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/receive/moxtrexp.h"
#include "zelfs.h"

namespace zelnode::recovery {
namespace {

// Whether a receive MU_ID that no live task holds was left in the middle of
// a unit: IN TRANSIT, or SUSPENDED with a discard begun.
bool interrupted(const tc_muid_entry& m) {
    return is(m, MUID_STATE::IN_TRANSIT) ||
           (is(m, MUID_STATE::SUSPENDED) && m.disposition != static_cast<uint16_t>(MU_DISPOSITION::NONE));
}

}  // namespace

// The receive side holds no transmission entries: its locks and the units
// its tasks were in the middle of. Whichever task locks such a MU_ID next
// finishes what the dead one left, with the receive engine's own recovery
// (a hand-over completed, a distribution suspended where its objects
// reached, or discarded); the services do it at once, so that the node
// shows what it holds and a partner's reset request meets no MU_ID in
// transit. `rws` is the services' workspace, large enough for a receive
// task's, lent to the receive engine for the walk.
void recover_receptions(tws* rws, co_sema_handle table, uint16_t conn, std::vector<std::string>& done) {
    static const char fn[] = "recover_receptions";
    std::vector<int32_t> left;
    tc_sema_take(rws, table, fn, kModule);
    if (const uint16_t freed = tc_muid_free_ended_locks(rws, conn, kReceive))
        done.push_back(text("connection %u receive side: %u MU_ID locks of ended tasks freed", unsigned{conn},
                            unsigned{freed}));
    uint32_t steps_left = rws->muid_seg->pool.pool_max;
    for (int32_t index = rws->muid_seg->registry[conn][kReceive].first; index >= 0 && steps_left-- > 0;) {
        const tc_muid_entry m = *tc_muid_at(rws, index, fn, kModule);
        if (interrupted(m) && tu_muid_chk_lock(rws, conn, kReceive, m.mu_id) == 0) left.push_back(m.mu_id);
        index = m.next;
    }
    tc_sema_give(rws, table, fn, kModule);
    if (left.empty()) return;

    // What the receive engine's recovery uses beyond the services' view:
    // the routing notices' queue, the file server, a report buffer.
    if (rws->rtq_queue == 0 && co_open_secq(rws, TC_RTQ_QUEUE.name, &rws->rtq_queue, TC_SECQ_COUNT,
                                            TC_RTQ_QUEUE.element_size, TC_RTQ_QUEUE.mode) != 0) {
        done.push_back(text("connection %u receive side: %s cannot be opened; left to the next task",
                            unsigned{conn}, TC_RTQ_QUEUE.name));
        return;
    }
    if (rws->gs_handle == 0 && gs_initiate_svr(rws, &rws->gs_handle) != 0) {
        done.push_back(text("connection %u receive side: no file server; left to the next task", unsigned{conn}));
        return;
    }
    std::vector<uint8_t> report(TC_SNACR_BUFFER_SIZE);
    rws->snacr_buf = report.data();
    tr_tws* tr = tr_of(rws);
    tr->tr = tr_fields{};
    const co_sema_handle send_table = rws->table_sema;
    rws->dir = kReceive;
    rws->conn = conn;
    rws->table_sema = table;
    for (const int32_t mu_id : left) {
        // A live task that locked it meanwhile finishes it itself.
        if (tu_muid_lock(rws, conn, kReceive, table, mu_id, 0) != 0) continue;
        rws->mu_id = mu_id;
        rws->muid_index = TC_NO_ENTRY;
        rws->cur_sl_id = TC_NO_ELEMENT;
        rws->sl_entry_len = 0;
        tu_muid_find(rws, conn, kReceive, table, mu_id, &rws->muid_index);
        tc_muid_entry m{};
        if (rws->muid_index >= 0) tu_muid_inspect(rws, conn, kReceive, table, mu_id, rws->muid_index, &m);
        if (rws->muid_index >= 0 && interrupted(m)) {
            const TC_EVENT after = tr_recover_dist(tr, tu_muid_toevent(rws, m.state));
            done.push_back(text("connection %u receive MU_ID %d: the unit its task was in finished, now %s",
                                unsigned{conn}, mu_id, muid_state_name(tu_muid_tostate(rws, after))));
        }
        tu_muid_unlock(rws, conn, kReceive, table, mu_id);
    }
    rws->snacr_buf = nullptr;
    rws->dir = kSend;
    rws->conn = TC_NO_CONN;
    rws->table_sema = send_table;
    rws->mu_id = 0;
    rws->muid_index = TC_NO_ENTRY;
    rws->cur_sl_id = TC_NO_ELEMENT;
    rws->sl_entry_len = 0;
}

}  // namespace zelnode::recovery
