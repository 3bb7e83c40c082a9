// The recovery's part for MU_IDs in doubt: sent, or queried, with the
// partner's report lost with the conversation, on a connection where no
// task lives to ask. Each gets its CQMU after every task's end and before
// the router or the listener starts a send agent; the node check reports
// one left without, and its repair queues it.
#include <cstdio>
#include <string>
#include <vector>

#include "admin/orphans.h"
#include "admin/recover_parts.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_lockown.h"
#include "tc/common/moxtucmn_muid.h"

namespace zelnode {
namespace recovery {
namespace {

// Whether a send-side MU_ID is in doubt on a connection where no task lives:
// its distribution went out (or was going out) and nothing will ask the
// partner about it. A queued control MU linked to it (a CQMU, or a SEMU
// the partner answers) is such a question.
bool in_doubt(const tc_muid_entry& m) {
    if (m.tx_index < 0 || m.disposition != static_cast<uint16_t>(MU_DISPOSITION::NONE)) return false;
    if (is(m, MUID_STATE::IN_TRANSIT)) return true;
    return waits_for_partner(m) && m.cmuq_index < 0;
}

// The in-doubt MU_IDs of a connection without a live task, one line each.
std::vector<std::string> find_in_doubt(const std::string& node, tws* ws, uint16_t conn) {
    static const char fn[] = "find_in_doubt";
    std::vector<std::string> found;
    tc_sema_take(ws, ws->table_sema, fn, kModule);
    // A live lock holder may be a task of the connection that counts
    // nowhere (a test's, or one being started): its MU_IDs are not judged.
    // With the control-MU pool full no CQMU can be queued yet: the next
    // start asks once the tasks have sent what is queued.
    const tc_pool_header& pool = ws->cmuq_seg->pool;
    if (!live_token_for(node, ws, conn) && !tc_lock_owner_other_live() && pool.pool_used < pool.pool_max) {
        uint32_t steps_left = ws->muid_seg->pool.pool_max;
        for (int32_t index = ws->muid_seg->registry[conn][kSend].first; index >= 0 && steps_left-- > 0;) {
            const tc_muid_entry m = *tc_muid_at(ws, index, fn, kModule);
            if (in_doubt(m))
                found.push_back(text("connection %s MU_ID %d is %s and no task of the connection lives to ask the "
                                     "partner about it: no CQMU is queued",
                                     tc_conn_name(ws, conn), m.mu_id, muid_state_name(m.state)));
            index = m.next;
        }
    }
    tc_sema_give(ws, ws->table_sema, fn, kModule);
    return found;
}

}  // namespace

// The in-doubt pass on one connection (TC_NO_CONN: every TCP/IP one): what
// ended tasks left is given back and each in-doubt MU_ID gets its CQMU.
void settle_connections(const std::string& node, ts_tws* ts, uint16_t only, std::vector<std::string>& done) {
    tws* ws = ts_common(ts);
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t c = 0; c < count; ++c) {
        if ((only != TC_NO_CONN && c != only) ||
            ws->ctl->conn[c].conn_type != static_cast<uint8_t>(CONN_TYPE::TCPIP))
            continue;
        requeue_read_cmus(node, ws, ws->table_sema, c, kSend, done);
        recover_entries(node, ts, c, done);
    }
}

}  // namespace recovery

using namespace recovery;

std::string query_in_doubt(const std::string& node, uint16_t conn, std::vector<std::string>& done) {
    agent_view view(node, kServicesWorkspace);
    tws* ws = view.ws();
    if (!ws) return view.error();
    services_end_guard guard("recover");
    const recovery_lock lock(node);
    if (!lock.error().empty()) return lock.error();
    co_sema_handle tables[TC_DIRECTIONS] = {};
    const std::string err = open_tables(ws, tables);
    if (!err.empty()) return err;
    if (tc_get_shutdown(ws->ctl) == 0) {
        recover_orphans(node, ws, done);
        settle_connections(node, ts_of(ws), conn, done);
    }
    return {};
}

void query_in_doubt_before_start(const std::string& node, uint16_t conn) {
    std::vector<std::string> done;
    const std::string err = query_in_doubt(node, conn, done);
    for (const std::string& line : done) std::fprintf(stderr, "zelnode: recover: %s\n", line.c_str());
    if (!err.empty()) std::fprintf(stderr, "zelnode: recover: %s\n", err.c_str());
}

uint32_t check_in_doubt(const std::string& node, tws* ws, bool repair, std::vector<std::string>& lines) {
    uint32_t found = 0;
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t c = 0; c < count; ++c) {
        if (ws->ctl->conn[c].conn_type != static_cast<uint8_t>(CONN_TYPE::TCPIP)) continue;
        const std::vector<std::string> doubts = find_in_doubt(node, ws, c);
        lines.insert(lines.end(), doubts.begin(), doubts.end());
        found += static_cast<uint32_t>(doubts.size());
        if (repair && !doubts.empty()) settle_connections(node, ts_of(ws), c, lines);
    }
    return found;
}

}  // namespace zelnode
