// The recovery's part for half-made work (see orphans.h). Both are judged
// where no live process can be in the middle of them: a distribution's
// control block and its transmission entry are added in one hold of the send
// table semaphore, under which the secure list is compared with the lists;
// objects are judged by the file server only while no maker lives.
#include "admin/orphans.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "admin/zelnode.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/formats/ds_control_block.h"
#include "zelco.h"
#include "zelfs.h"
#include "zelfs_admin.h"

namespace zelnode {
namespace {

constexpr char kModule[] = "recover";

std::string line(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The ids of the secure list's elements; false when they cannot be listed.
bool element_ids(tws* ws, std::vector<uint16_t>& ids) {
    ids.assign(CO_SECQ_ID_COUNT, 0);
    uint32_t count = 0;
    if (co_list_secq(ws, ws->seq_queue, ids.data(), static_cast<uint32_t>(ids.size()), &count) != 0) return false;
    ids.resize(std::min<size_t>(count, ids.size()));
    return true;
}

// The secure-list ids that the connections' transmission lists name, walked
// as far as their links go soundly (the node check mends the rest).
std::set<uint16_t> listed_ids(tws* ws) {
    static const char fn[] = "listed_ids";
    std::set<uint16_t> ids;
    const int32_t pool = ws->txlist->pool.pool_max;
    for (const tc_tx_conn_lists& conn : ws->txlist->conn)
        for (const tc_tx_prty_queue& q : conn.prty) {
            int32_t steps_left = pool;
            for (int32_t index = q.first; index >= 0 && index < pool && steps_left-- > 0;) {
                const tc_tx_entry* tx = tc_tx_at(ws, index, fn, kModule);
                ids.insert(tx->sl_entry_id);
                index = tx->next;
            }
        }
    return ids;
}

// Distributions queued for a connection that no transmission entry names,
// queued again at their priority, under the send table semaphore.
void requeue_unlisted(tws* ws, std::vector<std::string>& done) {
    static const char fn[] = "requeue_unlisted";
    std::vector<uint8_t> buf(TC_SL_ENTRY_BUFFER_SIZE);
    tc_sema_take(ws, ws->table_sema, fn, kModule);
    std::vector<uint16_t> ids;
    if (!element_ids(ws, ids)) {
        tc_sema_give(ws, ws->table_sema, fn, kModule);
        done.push_back("the secure list cannot be listed: distributions no transmission entry names are not sought");
        return;
    }
    const std::set<uint16_t> listed = listed_ids(ws);
    const uint16_t conns = std::min<uint16_t>(ws->ctl->conn_count, TC_MAX_CONNECTIONS);
    for (const uint16_t id : ids) {
        if (listed.count(id)) continue;
        uint32_t length = static_cast<uint32_t>(buf.size());
        uint8_t key[8];
        if (co_getelt_secq(ws, ws->seq_queue, buf.data(), &length, id, key) != 0 || length < DS_CB_HEADER_SIZE)
            continue;   // the node check names it
        const ds_control_block* cb = ds_cb(buf.data());
        // Taken on under a MU_ID, it may be complete at the partner: its
        // MU_ID decides. Being discarded, it is the services' to finish.
        if (cb->entry_type != static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION) || cb->queued_conn[0] == 0 ||
            cb->discard_mark != 0 || cb->entry_mu_id != 0 ||
            cb->tc_hold == static_cast<uint16_t>(DS_TC_HOLD::SENDING))
            continue;
        uint16_t conn = TC_NO_CONN;
        for (uint16_t c = 0; c < conns; ++c)
            if (std::memcmp(ws->ctl->conn[c].name, cb->queued_conn, sizeof cb->queued_conn) == 0) conn = c;
        const uint8_t* slot =
            std::find(std::begin(TC_PRIORITY_TABLE), std::end(TC_PRIORITY_TABLE), cb->service_params.priority);
        const std::string conn_name = field_text(cb->queued_conn, sizeof cb->queued_conn);
        if (conn == TC_NO_CONN || slot == std::end(TC_PRIORITY_TABLE)) {
            done.push_back(line("secure-list entry %u, queued for %s, is named by no transmission entry and cannot "
                                "be queued again: no such connection or priority",
                                unsigned{id}, conn_name.c_str()));
            continue;
        }
        const int32_t tx =
            tc_tx_add_held(ws, conn, static_cast<uint16_t>(slot - std::begin(TC_PRIORITY_TABLE)), id);
        done.push_back(tx < 0 ? line("secure-list entry %u, queued for %s, is named by no transmission entry and "
                                     "waits: the transmission pool is full",
                                     unsigned{id}, conn_name.c_str())
                              : line("secure-list entry %u, queued for %s and named by no transmission entry, "
                                     "queued again as transmission entry %d",
                                     unsigned{id}, conn_name.c_str(), tx));
    }
    tc_sema_give(ws, ws->table_sema, fn, kModule);
}

// The UFIDs every element of the secure list names; false when one cannot
// be read, so that nothing is taken for unnamed that may be named.
bool entry_ufids(tws* ws, std::vector<fs_ufid>& out) {
    std::vector<uint16_t> ids;
    if (!element_ids(ws, ids)) return false;
    std::vector<uint8_t> buf(TC_SL_ENTRY_BUFFER_SIZE);
    for (const uint16_t id : ids) {
        uint32_t length = static_cast<uint32_t>(buf.size());
        uint8_t key[8];
        if (co_getelt_secq(ws, ws->seq_queue, buf.data(), &length, id, key) != 0 || length < DS_CB_HEADER_SIZE)
            return false;
        const ds_control_block* cb = ds_cb(buf.data());
        for (const fs_ufid& u : {cb->agent_ufid, cb->server_ufid, cb->data_ufid})
            if (!fs_ufid_is_none(u)) out.push_back(u);
    }
    return true;
}

uint32_t unnamed_objects(const std::string& node, tws* ws, bool reclaim, std::vector<std::string>& lines) {
    return zelfs::admin_unnamed_objects(
        node, [ws](std::vector<fs_ufid>& ufids) { return entry_ufids(ws, ufids); }, reclaim, lines);
}

}  // namespace

void recover_orphans(const std::string& node, tws* ws, std::vector<std::string>& done) {
    requeue_unlisted(ws, done);
    (void)unnamed_objects(node, ws, true, done);
}

uint32_t check_unnamed_objects(const std::string& node, tws* ws, bool repair, std::vector<std::string>& lines) {
    return unnamed_objects(node, ws, repair, lines);
}

}  // namespace zelnode
