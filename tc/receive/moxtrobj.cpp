// Object writing and the hand-off to routing.
//
// The agent object is a plain file written through the common-services file
// calls; the server object goes through the file server's General Server
// write into its data object. Both keep the control block's restart point
// (structure reached, bytes held) and UFIDs up to date in the secure list,
// so that a DCMU finds them again and continues where the partner restarts.
// Every failure leaves its condition report in the workspace for the
// exception machines; the objects they find open they end themselves.
#include "tc/receive/moxtrobj.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/receive/moxtrbld.h"
#include "tc/receive/moxtrsna.h"
#include "zel_cursor.h"
#include "zelco.h"
#include "zelfs.h"

namespace {

constexpr char kModule[] = "moxtrobj";

// Where an object's data start in a segment: behind the LLID of a first
// segment, behind the LL of a continuation.
constexpr uint16_t kFirstDataOffset = 4;
constexpr uint16_t kNextDataOffset = 2;

// The one server this node accepts objects for.
constexpr uint8_t kAcceptedServer[4] = {0x24, 0xF0, 0xF0, 0xF0};
// The report's data when no server is named: the structure that is missing.
constexpr uint8_t kMissingServer[4] = {0x21, 0xF0, 0xF0, 0xF6};

tws* common(tr_tws* ws) { return tr_common(ws); }
ds_control_block* cb_of(tr_tws* ws) { return tc_sl_cb(common(ws)); }

// The part of the segment buffer from `offset` on; empty when the segment
// ends before it.
std::span<const uint8_t> segment_data(tr_tws* ws, const char* fn, uint16_t offset) {
    const tws* c = common(ws);
    if (!c->data_buffer || c->data_length > TC_DATA_BUFFER_SIZE) TU_FATAL(ws, fn, kModule);
    zel::byte_reader r(c->data_buffer, c->data_length);
    std::span<const uint8_t> data;
    if (!r.skip(offset) || !r.get_bytes(r.remaining(), data)) return {};
    return data;
}

bool restarting(tr_tws* ws) { return ws->tr.mu_type == RCV_MU_DCMU && ws->tr.restart_position != 1; }

// The object folder of the common-services configuration; empty (the file
// server's default) when the area holds no terminated name there.
std::string object_folder(tr_tws* ws) {
    const uint8_t* area = co_croca(ws, 1);
    if (!area) return {};
    const uint8_t* name = area + CO_CROCA_OBJECT_FOLDER;
    const void* end = std::memchr(name, 0, CO_CROCA_SIZE - CO_CROCA_OBJECT_FOLDER);
    if (!end) return {};
    return std::string(reinterpret_cast<const char*>(name), static_cast<const uint8_t*>(end) - name);
}

// A condition report without supplemental data; TC_OBJECT_FAILED.
TC_EVENT report(tr_tws* ws, uint32_t code) {
    tr_build_snacr(ws, code, nullptr, 0, nullptr, 0, nullptr, 0);
    return TC_OBJECT_FAILED;
}

// A failed call on an object: its message with the result and the object's
// path, then report `code`. A failure that the node's store meets for every
// object stops the node instead (tc_chk_store): the partner keeps the
// distribution and sends it again once the node is mended.
TC_EVENT object_failed(tr_tws* ws, uint32_t msg, uint16_t rc, const char* path, uint32_t code) {
    co_log2(ws, msg, 0, 0, nullptr, "%hx|%s", rc, path);
    tc_chk_store(common(ws));
    return report(ws, code);
}
TC_EVENT agent_failed(tr_tws* ws, uint32_t msg, uint16_t rc) {
    return object_failed(ws, msg, rc, ws->tr.agent_path, TR_RC_OBJECT_STORE);
}

// A restart position that cannot be honoured: the report carries the
// position, the structure reached and, when known, the bytes held of it.
TC_EVENT restart_refused(tr_tws* ws, uint32_t msg) {
    const uint32_t position = ws->tr.restart_position;
    co_log2(ws, msg, 0, 0, nullptr, "%ld", position);
    const ds_control_block* cb = cb_of(ws);
    uint8_t pos[8], structure[2], held[8];
    zel::byte_writer(pos, sizeof pos).put_u64(position);
    zel::byte_writer(structure, sizeof structure).put_u16(cb->restart_structure);
    zel::byte_writer(held, sizeof held).put_u64(cb->restart_bytes);
    const uint16_t held_length = cb->restart_bytes != DS_BYTES_COMPLETE ? sizeof held : 0;
    tr_build_snacr(ws, TR_RC_RESTART_REFUSED, pos, sizeof pos, structure, sizeof structure, held, held_length);
    return TC_OBJECT_FAILED;
}

// Writes the control block back to its secure-list entry, durable with the
// next synced change: the routing notice, or the engine's sync before it
// tells the partner anything.
void rewrite_cb(tr_tws* ws) {
    tws* c = common(ws);
    tu_sl_update(c, c->seq_queue, c->sl_entry_buf, c->sl_entry_len, c->cur_sl_id, co_secq_sync::later);
}

// Opens the agent file. An existing UFID whose file is missing (a task
// ended between making the UFID and creating the file) gets its file now,
// empty: the restart position is then checked against its size 0.
TC_EVENT open_agent(tr_tws* ws, const char* fn, uint32_t mode) {
    co_file file = 0;
    uint16_t rc = co_open(ws, ws->tr.agent_path, mode, &file);
    if (rc == CO_FILE_NOT_FOUND && mode == CO_OPEN_WRITE) {
        tc_trace(ws, TC_TRC_STATE, fn, "agent object file missing, created again");
        rc = co_open(ws, ws->tr.agent_path, CO_OPEN_CREATE, &file);
    }
    if (rc == CO_PATH_NOT_FOUND || rc == CO_FILE_DENIED) return agent_failed(ws, TC_MSG_AGENT_OPEN, rc);
    if (rc != 0) TU_FATAL(ws, fn, kModule);
    ws->tr.agent_file = file;
    ws->tr.agent_file_open = 1;
    return TC_OBJECT_OK;
}

// Writes bytes to the open agent file.
TC_EVENT write_agent(tr_tws* ws, std::span<const uint8_t> data) {
    const uint16_t rc = co_write(ws, ws->tr.agent_file, data.data(), static_cast<uint32_t>(data.size()));
    return rc == 0 ? TC_OBJECT_OK : agent_failed(ws, TR_MSG_AGENT_WRITE, rc);
}

// Moves the open agent file to byte `offset` from its start. The file calls
// take a signed 32-bit offset: a position past 2 GiB is reached in steps
// from the current one.
uint16_t seek_agent(tr_tws* ws, uint32_t offset) {
    constexpr uint32_t kLargestStep = INT32_MAX;
    int origin = 0;
    uint16_t rc = 0;
    do {
        const uint32_t step = std::min(offset, kLargestStep);
        rc = co_lseek(ws, ws->tr.agent_file, static_cast<int32_t>(step), origin, nullptr);
        offset -= step;
        origin = 1;
    } while (rc == 0 && offset > 0);
    return rc;
}

// Tests whether an object named in the control block still exists: true
// for an existing one, false for none or one that is gone.
bool object_exists(tr_tws* ws, const fs_ufid& ufid) {
    if (fs_ufid_is_none(ufid)) return false;
    const int16_t rc = db_ufid_test_use(ws, &ufid, 0, 0);
    tu_chk_ufid_rc(common(ws), rc, 1);
    return rc == FS_UFID_EXISTS;
}

// Makes a new object of `type`; its path into `path` when given.
void new_object(tr_tws* ws, fs_ufid* ufid, const char* type, char* path) {
    const std::string folder = object_folder(ws);
    tu_chk_ufid_rc(common(ws), db_ufid_get(ws, ufid, 0, 0, type, folder.c_str(), 0, path), 0);
}

// An object that a continuation writes again is the structure in progress,
// its bytes held asked of the object itself: a query that found nothing of
// it held (killed before its first checkpoint) moved the block back to the
// structure before, and left so the block would answer from there for good.
void mark_in_progress(tr_tws* ws, uint16_t structure) {
    ds_control_block* cb = cb_of(ws);
    if (cb->restart_structure >= structure) return;
    cb->restart_structure = structure;
    cb->restart_bytes = 0;
    rewrite_cb(ws);
}

}  // namespace

TC_EVENT tr_agt_obj_start(tr_tws* ws) {
    tc_scope fn(ws, "tr_agt_obj_start");
    tc_trace(ws, TC_TRC_STATE, fn, "start of agent object");
    if (ws->tr.agent_file_open) TU_FATAL(ws, fn, kModule);
    ds_control_block* cb = cb_of(ws);

    if (object_exists(ws, cb->agent_ufid)) {
        tu_chk_ufid_rc(common(ws), db_ufid_getname(ws, &cb->agent_ufid, 0, 0, ws->tr.agent_path), 0);
        if (TC_EVENT rc = open_agent(ws, fn, CO_OPEN_WRITE); rc != TC_OBJECT_OK) return fn.ret(rc);
        mark_in_progress(ws, DS_STRUCT_AGENT);
    }
    if (!ws->tr.agent_file_open) {
        // Nothing of the object is held: only a start from its first byte fits.
        if (restarting(ws)) return fn.ret(restart_refused(ws, TR_MSG_AGENT_RESTART));
        new_object(ws, &cb->agent_ufid, FS_TYPE_AGENT, ws->tr.agent_path);
        cb->restart_structure = DS_STRUCT_AGENT;
        cb->restart_bytes = 0;
        rewrite_cb(ws);
        tu_chk_ufid_rc(common(ws), db_ufid_add_use(ws, &cb->agent_ufid, 0, 0), 0);
        if (TC_EVENT rc = open_agent(ws, fn, CO_OPEN_CREATE); rc != TC_OBJECT_OK) return fn.ret(rc);
    }

    if (restarting(ws)) {
        // The data continue at byte p: the file must hold the p - 1 before it.
        const uint32_t p = ws->tr.restart_position;
        uint32_t size = 0;
        uint16_t rc = co_lseek(ws, ws->tr.agent_file, 0, 2, &size);
        if (rc != 0) return fn.ret(agent_failed(ws, TC_MSG_AGENT_SEEK, rc));
        if (uint64_t{p} > uint64_t{size} + 1) return fn.ret(restart_refused(ws, TR_MSG_AGENT_RESTART));
        rc = seek_agent(ws, p - 1);
        if (rc != 0) return fn.ret(agent_failed(ws, TC_MSG_AGENT_SEEK, rc));
    }

    // The parser hands on no first segment without data.
    if (common(ws)->data_length <= kFirstDataOffset) TU_FATAL(ws, fn, kModule);
    return fn.ret(write_agent(ws, segment_data(ws, fn, kFirstDataOffset)));
}

TC_EVENT tr_agt_obj_write(tr_tws* ws) {
    tc_scope fn(ws, "tr_agt_obj_write");
    if (!ws->tr.agent_file_open) TU_FATAL(ws, fn, kModule);
    const std::span<const uint8_t> data = segment_data(ws, fn, kNextDataOffset);
    if (data.empty()) return fn.ret(TC_OBJECT_OK);
    return fn.ret(write_agent(ws, data));
}

TC_EVENT tr_agt_obj_end(tr_tws* ws) {
    tc_scope fn(ws, "tr_agt_obj_end");
    tc_trace(ws, TC_TRC_STATE, fn, "end of agent object");
    if (!ws->tr.agent_file_open) TU_FATAL(ws, fn, kModule);
    const uint16_t rc = co_close_sync(ws, ws->tr.agent_file);
    ws->tr.agent_file_open = 0;
    if (rc != 0) return fn.ret(agent_failed(ws, TC_MSG_AGENT_CLOSE, rc));
    cb_of(ws)->restart_bytes = DS_BYTES_COMPLETE;
    rewrite_cb(ws);
    ws->tr.restart_position = 1;
    return fn.ret(TC_OBJECT_OK);
}

TC_EVENT tr_svr_obj_start(tr_tws* ws) {
    tc_scope fn(ws, "tr_svr_obj_start");
    tc_trace(ws, TC_TRC_STATE, fn, "start of server object");
    tws* c = common(ws);
    ds_control_block* cb = cb_of(ws);
    if (!(cb->presence & DS_PRESENT_SERVER)) {
        co_log2(ws, TR_MSG_NO_SERVER, 0, 0, nullptr, "%s|%ld", tc_conn_name(c, c->conn), c->mu_id);
        tr_build_snacr(ws, TR_RC_NO_SERVER, kMissingServer, sizeof kMissingServer, nullptr, 0, nullptr, 0);
        return fn.ret(TC_OBJECT_FAILED);
    }
    // The header check refused every other server before any object arrived.
    if (cb->server_name.length != sizeof kAcceptedServer ||
        std::memcmp(cb->server_name.name, kAcceptedServer, sizeof kAcceptedServer) != 0)
        TU_FATAL(ws, fn, kModule);
    if (ws->tr.server_write_open) TU_FATAL(ws, fn, kModule);

    const bool server_exists = object_exists(ws, cb->server_ufid);
    if (!server_exists && restarting(ws)) return fn.ret(restart_refused(ws, TR_MSG_SERVER_RESTART));
    const auto make_objects = [&] {
        bool new_server = false, new_data = false;
        if (server_exists) {
            tu_chk_ufid_rc(c, db_ufid_getname(ws, &cb->server_ufid, 0, 0, ws->tr.server_path), 0);
            mark_in_progress(ws, DS_STRUCT_SERVER);
        } else {
            new_object(ws, &cb->server_ufid, FS_TYPE_SERVER, ws->tr.server_path);
            new_server = true;
            cb->restart_structure = DS_STRUCT_SERVER;
            cb->restart_bytes = 0;
            // A new server object always gets a new data object.
            if (!fs_ufid_is_none(cb->data_ufid)) {
                // The new server object gets a new data object whether or not the old one could be given up.
                (void)db_ufid_dec_use(ws, &cb->data_ufid, 0, 0);
                cb->data_ufid = fs_ufid_none();
            }
        }
        if (!object_exists(ws, cb->data_ufid)) {
            new_object(ws, &cb->data_ufid, FS_TYPE_DATA, nullptr);
            new_data = true;
        }
        if (new_server || new_data) {
            rewrite_cb(ws);
            if (new_server) tu_chk_ufid_rc(c, db_ufid_add_use(ws, &cb->server_ufid, 0, 0), 0);
            if (new_data) tu_chk_ufid_rc(c, db_ufid_add_use(ws, &cb->data_ufid, 0, 0), 0);
        }
    };
    // A new distribution's two objects are made, named in its entry and
    // counted in one step of the records (one transaction instead of five): a
    // task that dies in it leaves none of them, where it could leave objects
    // made but not named or not counted. Where an old data object is given
    // up first, its record's removal is durable before its file goes, which
    // a step would delay past the file's removal: made one change at a time.
    if (!server_exists && fs_ufid_is_none(cb->data_ufid))
        tu_chk_ufid_rc(c, fs_records_step(make_objects), 0);
    else
        make_objects();

    const uint32_t start = ws->tr.mu_type == RCV_MU_DCMU ? ws->tr.restart_position : 1;
    const int16_t rc = gs_init_write(ws, c->gs_handle, start, &cb->server_ufid, &cb->data_ufid, c->cur_sl_key);
    switch (rc) {
    case FS_GS_OK:
        ws->tr.server_write_open = 1;
        return fn.ret(tr_svr_obj_write(ws, kFirstDataOffset));
    case FS_GS_STORE_ERROR:
        return fn.ret(object_failed(ws, TR_MSG_SERVER_INIT, rc, ws->tr.server_path, TR_RC_OBJECT_STORE));
    case FS_GS_NO_OBJECT:
        co_log2(ws, TR_MSG_SERVER_NO_WRITE, 0, 0, nullptr, "%s", ws->tr.server_path);
        return fn.ret(report(ws, TR_RC_OBJECT_NO_WRITE));
    case FS_GS_BAD_START:
        tc_trace(ws, TC_TRC_STATE, fn, "invalid restart position on gs_init_write");
        return fn.ret(restart_refused(ws, TR_MSG_SERVER_RESTART));
    default:
        TU_FATAL(ws, fn, kModule);
    }
}

namespace {

// The file server's answer to a write or its end: TC_OBJECT_OK, or the
// failure reported.
TC_EVENT server_result(tr_tws* ws, const char* fn, int16_t rc, uint32_t failed_msg) {
    const char* path = ws->tr.server_path;
    switch (rc) {
    case FS_GS_OK: return TC_OBJECT_OK;
    case FS_GS_STORE_ERROR: return object_failed(ws, failed_msg, rc, path, TR_RC_OBJECT_STORE);
    case FS_GS_NO_SPACE: return object_failed(ws, TR_MSG_SERVER_SPACE, rc, path, TR_RC_OBJECT_RESOURCES);
    case FS_GS_TOO_LARGE:
    case FS_GS_FILE_TOO_LARGE:
        object_failed(ws, TR_MSG_SERVER_REFUSED, rc, path, TR_RC_OBJECT_REFUSED);
        return TC_RCV_OBJECT_REFUSED;
    default: TU_FATAL(ws, fn, kModule);
    }
}

}  // namespace

TC_EVENT tr_svr_obj_write(tr_tws* ws, uint16_t offset) {
    tc_scope fn(ws, "tr_svr_obj_write");
    const std::span<const uint8_t> data = segment_data(ws, fn, offset);
    if (data.empty()) return fn.ret(TC_OBJECT_OK);
    tws* c = common(ws);
    ds_control_block* cb = cb_of(ws);
    const int16_t rc = gs_write(ws, c->gs_handle, data.data(), static_cast<uint32_t>(data.size()), &cb->server_ufid,
                                &cb->data_ufid);
    return fn.ret(server_result(ws, fn, rc, TR_MSG_SERVER_WRITE));
}

TC_EVENT tr_svr_obj_end(tr_tws* ws) {
    tc_scope fn(ws, "tr_svr_obj_end");
    tc_trace(ws, TC_TRC_STATE, fn, "end of server object");
    tws* c = common(ws);
    ds_control_block* cb = cb_of(ws);
    const int16_t rc = gs_term_write(ws, c->gs_handle, 1, &cb->server_ufid, &cb->data_ufid);
    ws->tr.server_write_open = 0;
    const TC_EVENT result = server_result(ws, fn, rc, TR_MSG_SERVER_TERM);
    if (result != TC_OBJECT_OK) return fn.ret(result);
    cb->restart_bytes = DS_BYTES_COMPLETE;
    rewrite_cb(ws);
    ws->tr.restart_position = 1;
    return fn.ret(TC_OBJECT_OK);
}

// ---------------------------------------------------------------- hand-over

namespace {

constexpr char kEnqSched[] = "DS_RCV_ENQ_SCHED";

void muid_update(tr_tws* ws, uint16_t mask, const tc_muid_entry& image) {
    tws* c = common(ws);
    tu_muid_update(c, c->conn, c->dir, c->table_sema, c->mu_id, c->muid_index, mask, &image);
}

// Whether ZELNGRTQ holds a routing notice for the workspace's entry already.
bool notice_written(tr_tws* ws) {
    tws* c = common(ws);
    std::vector<uint16_t> ids(64);
    uint32_t count = 0;
    uint16_t rc = co_list_secq(ws, c->rtq_queue, ids.data(), static_cast<uint32_t>(ids.size()), &count);
    if (rc == CO_SECQ_TOO_SMALL) {
        ids.resize(count);
        rc = co_list_secq(ws, c->rtq_queue, ids.data(), static_cast<uint32_t>(ids.size()), &count);
    }
    if (rc != 0) return false;   // adding one will meet the queue's failure
    ids.resize(count < ids.size() ? count : ids.size());
    for (uint16_t id : ids) {
        uint8_t element[sizeof(ds_routing_notice)];
        uint32_t length = sizeof element;
        uint8_t key[8];
        if (co_getelt_secq(ws, c->rtq_queue, element, &length, id, key) != 0) continue;
        zel::byte_reader r(element, length);
        uint16_t sl_entry_id = 0;
        std::span<const uint8_t> sl_entry_key;
        if (r.get_u16_le(sl_entry_id) && r.skip(2) && r.get_bytes(8, sl_entry_key) && sl_entry_id == c->cur_sl_id &&
            std::memcmp(sl_entry_key.data(), c->cur_sl_key, 8) == 0)
            return true;
    }
    return false;
}

// Action 11: the distribution passes to routing. Each step is written
// through before the next. The MU_ID entry is marked first and released
// last, after the routing notice: a task that ends anywhere in between
// leaves the entry marked and still naming the distribution, so that the
// hand-over can be finished from it. A hand-over that finds the mark already
// set is such a finish, and writes the notice only when the ended task had
// not. One that finds no entry loaded finishes an entry that routing has
// taken already, notice and all: only the MU_ID is left to complete.
void act_hand_over(tr_tws* ws, fsm_step& step) {
    tws* c = common(ws);
    tc_muid_entry entry{};
    tu_muid_inspect(c, c->conn, c->dir, c->table_sema, c->mu_id, c->muid_index, &entry);
    const bool resumed = entry.disposition == static_cast<uint16_t>(MU_DISPOSITION::ROUTED);
    const bool taken = resumed && c->cur_sl_id == TC_NO_ELEMENT;

    tc_muid_entry image{};
    if (!taken) {
        image.disposition = static_cast<uint16_t>(MU_DISPOSITION::ROUTED);
        muid_update(ws, MUID_UPD_DISPOSITION, image);

        ds_control_block* cb = cb_of(ws);
        cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::FREE);
        cb->entry_mu_id = 0;
        cb->muid_record_id = TC_NO_ELEMENT;
        rewrite_cb(ws);

        if (!resumed || !notice_written(ws)) tu_sl_route(c, c->cur_sl_id, c->cur_sl_key);
    }

    image = tc_muid_entry{};
    image.state = static_cast<uint16_t>(MUID_STATE::COMPLETED);
    image.sl_entry_id = TC_NO_ELEMENT;
    image.disposition = static_cast<uint16_t>(MU_DISPOSITION::NONE);
    muid_update(ws, MUID_UPD_STATE | MUID_UPD_SL_ENTRY | MUID_UPD_DISPOSITION, image);

    tc_trace(ws, TC_TRC_STATE, step.machine, "distribution accepted : conn %hu MU_ID %ld", c->conn, c->mu_id);
    step.next_input = TC_RCV_HANDED_OVER;
}

// Action 7: the completion report queued for the partner.
void act_completion_report(tr_tws* ws, fsm_step& step) {
    tws* c = common(ws);
    tc_muid_entry entry{};
    tu_muid_inspect(c, c->conn, c->dir, c->table_sema, c->mu_id, c->muid_index, &entry);
    if (entry.state == static_cast<uint16_t>(MUID_STATE::SUSPENDED)) TU_FATAL(ws, step.machine, kModule);
    tr_build_crmu(ws, &c->cmu_length, c->cmu_buffer, c->mu_id, entry.instance, ws->tr.terminate_sent, entry.state,
                  0, 0);
    step.next_input = tu_cmuq_write(c, c->conn, c->dir, c->table_sema, 0, c->cmu_length, c->cmu_buffer,
                                    c->muid_index);
}

// Action 12: room for the completion report, before the distribution is
// taken: one whose report cannot be queued is not handed over (its MU_ID
// stays in transit, and is suspended with all its bytes), so that the
// partner asks again and hears the answer, rather than a distribution taken
// whose sender never hears of it. A hand-over that a dead task began is
// finished whatever the pool holds.
void act_room_for_report(tr_tws* ws, fsm_step& step) {
    tws* c = common(ws);
    tc_muid_entry entry{};
    tu_muid_inspect(c, c->conn, c->dir, c->table_sema, c->mu_id, c->muid_index, &entry);
    const tc_pool_header& pool = c->cmuq_seg->pool;
    const bool room = __atomic_load_n(&pool.pool_used, __ATOMIC_ACQUIRE) < pool.pool_max;
    if (room || entry.disposition == static_cast<uint16_t>(MU_DISPOSITION::ROUTED)) {
        step.next_input = TC_STEP_DONE;
        return;
    }
    co_log2(ws, TC_MSG_CMUQ_FULL, 0, 0, nullptr, "%s|%hu", tc_conn_name(c, c->conn), c->dir);
    step.next_input = TC_STEP_FAILED;
}

constexpr uint16_t kEnqStates = 8;
constexpr fsm_row kEnqRows[] = {
    {1, TC_RCV_HAND_OVER, 2, 12},
    {2, TC_STEP_DONE, 8, 11},
    {2, TC_STEP_FAILED, 1, 10},
    {8, TC_RCV_HANDED_OVER, 6, 7},
    {6, TC_STEP_DONE, 1, 9},
    {6, TC_STEP_FAILED, 1, 10},
};
void (*const kEnqActions[])(tr_tws*, fsm_step&) = {
    nullptr,                                                   // 1
    nullptr,                                                   // 2
    nullptr,                                                   // 3
    nullptr,                                                   // 4
    nullptr,                                                   // 5
    nullptr,                                                   // 6
    act_completion_report,                                     // 7
    nullptr,                                                   // 8
    fsm_act_result<tr_tws, TC_RCV_CRMU_QUEUED>,                // 9
    fsm_act_log_result<tr_tws, TC_RCV_CRMU_QUEUE_FULL>,        // 10
    act_hand_over,                                             // 11
    act_room_for_report,                                       // 12
};
const fsm_def<tr_tws> kEnqSchedMachine{kEnqSched, kEnqStates, kEnqRows, kEnqActions};

}  // namespace

TC_EVENT tr_enq_sched(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kEnqSchedMachine, input); }
