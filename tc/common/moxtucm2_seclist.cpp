// Secure-list access: the four secure-queue calls on ZELNGSEQ, the discard of
// an entry with its objects, the agent-object size, the file-server result
// check and the restart point of a partly received distribution.
#include <cstddef>
#include <cstring>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "zel_cursor.h"

namespace {

constexpr char kModule[] = "moxtucm2";

// The two presence tests here decide which release calls a discard makes and which structure a
// restart steps back to.
bool ufid_set(const fs_ufid& u) { return !fs_ufid_is_none(u); }

// The key's first 16-bit word and its 32-bit word at bytes 4-7, as the
// object messages insert them.
struct key_words {
    // Both words start at zero and are read little-endian; bytes 2 and 3 are skipped. A key of 01
    // 02 03 04 05 06 07 08 gives word0 0x0201 and word1 0x08070605.
    uint16_t word0 = 0;
    uint32_t word1 = 0;
    explicit key_words(const uint8_t key[8]) {
        zel::byte_reader in(key, 8);
        // Eight bytes always hold both words.
        (void)(in.get_u16_le(word0) && in.skip(2) && in.get_u32_le(word1));
    }
};

}  // namespace

// The caller sees only success: a failure is logged and goes to tu_shutdown, which ends the task,
// so the trace and the return of 0 below rely on it not coming back. The other secure-list
// wrappers follow the same pattern. sl_entry_id must point to storage, since the trace reads it.
uint16_t tu_sl_add(tws* ws, co_secq_handle queue, const void* block, uint16_t length, uint16_t* sl_entry_id,
                   uint8_t sl_entry_key[8], co_secq_sync sync) {
    tc_scope fn(ws, "tu_sl_add");
    tu_chk_shutdown(ws);
    uint16_t rc = co_add_secq(ws, queue, block, length, sl_entry_id, sl_entry_key, sync);
    if (rc != 0) {
        co_log2(ws, TC_MSG_SL_ADD, 0, 0, nullptr, "%hx", rc);
        tu_shutdown(ws);
    }
    tc_trace(ws, TC_TRC_DETAIL, fn, "added secure list entry : entry id %hu", *sl_entry_id);
    return fn.ret(uint16_t{0});
}

// Completes changes made with a deferred co_secq_sync. It concerns no single entry, so the message
// carries TC_NO_ELEMENT in place of an id. The shutdown flag is not looked at first.
uint16_t tu_sl_sync(tws* ws) {
    tc_scope fn(ws, "tu_sl_sync");
    if (const uint16_t rc = co_sync_secq(ws); rc != 0) {
        co_log2(ws, TC_MSG_SL_UPDATE, 0, 0, nullptr, "%hx|%hu", rc, TC_NO_ELEMENT);
        tu_shutdown(ws);
    }
    return fn.ret(uint16_t{0});
}

// Only the queue element goes; cur_sl_id is left as it is, so a caller deleting the loaded entry
// must reset it, as tc_sl_discard does.
uint16_t tu_sl_delelt(tws* ws, co_secq_handle queue, uint16_t sl_entry_id, co_secq_sync sync) {
    tc_scope fn(ws, "tu_sl_delelt");
    tu_chk_shutdown(ws);
    tc_trace(ws, TC_TRC_DETAIL, fn, "deleting secure list entry : entry id %hu", sl_entry_id);
    uint16_t rc = co_delelt_secq(ws, queue, sl_entry_id, sync);
    if (rc != 0) {
        co_log2(ws, TC_MSG_SL_DELETE, 0, 0, nullptr, "%hx|%hu", rc, sl_entry_id);
        tu_shutdown(ws);
    }
    return fn.ret(uint16_t{0});
}

uint16_t tu_sl_getelt(tws* ws, co_secq_handle queue, void* buffer, uint16_t* length, uint16_t sl_entry_id,
                      uint8_t sl_entry_key[8]) {
    tc_scope fn(ws, "tu_sl_getelt");
    tu_chk_shutdown(ws);
    tc_trace(ws, TC_TRC_DETAIL, fn, "reading secure list entry : entry id %hu", sl_entry_id);
    // The queue call takes a 32-bit length, so the 16-bit size is widened into a local and copied
    // back only after success.
    uint32_t got = *length;
    uint16_t rc = co_getelt_secq(ws, queue, buffer, &got, sl_entry_id, sl_entry_key);
    if (rc != 0) {
        co_log2(ws, TC_MSG_SL_READ, 0, 0, nullptr, "%hx|%hu", rc, sl_entry_id);
        tu_shutdown(ws);
    }
    // The library never returns more than the buffer's size, which was a u16.
    *length = static_cast<uint16_t>(got);
    return fn.ret(uint16_t{0});
}

// Writes exactly the block passed in. To change the loaded entry, callers first alter the control
// block in sl_entry_buf and then pass that buffer with sl_entry_len.
uint16_t tu_sl_update(tws* ws, co_secq_handle queue, const void* block, uint16_t length, uint16_t sl_entry_id,
                      co_secq_sync sync) {
    tc_scope fn(ws, "tu_sl_update");
    tu_chk_shutdown(ws);
    tc_trace(ws, TC_TRC_DETAIL, fn, "updating secure list entry : entry id %hu", sl_entry_id);
    uint16_t rc = co_update_secq(ws, queue, block, length, sl_entry_id, sync);
    if (rc != 0) {
        co_log2(ws, TC_MSG_SL_UPDATE, 0, 0, nullptr, "%hx|%hu", rc, sl_entry_id);
        tu_shutdown(ws);
    }
    return fn.ret(uint16_t{0});
}

uint16_t tu_sl_route(tws* ws, uint16_t sl_entry_id, const uint8_t sl_entry_key[8]) {
    tc_scope fn(ws, "tu_sl_route");
    // Zeroed first, so that whatever the notice holds besides the entry's id and key goes into the
    // queue as zero.
    ds_routing_notice notice{};
    notice.sl_entry_id = sl_entry_id;
    std::memcpy(notice.sl_entry_key, sl_entry_key, sizeof notice.sl_entry_key);
    uint16_t notice_id = 0;
    uint8_t notice_key[8];
    // Calls the queue directly, not through tu_sl_add, so that a failure is logged as a failed
    // routing notice. The notice's own id and key are received only because the call returns them;
    // nothing uses them afterwards.
    const uint16_t rc = co_add_secq(ws, ws->rtq_queue, &notice, sizeof notice, &notice_id, notice_key);
    if (rc != 0) {
        co_log2(ws, TC_MSG_ROUTING_NOTICE_FAILED, 0, 0, nullptr, "%hx", rc);
        tu_shutdown(ws);
    }
    tc_trace(ws, TC_TRC_STATE, fn, "routing notice written : entry id %hu", sl_entry_id);
    return fn.ret(uint16_t{0});
}

void tc_sl_load(tws* ws, uint16_t sl_entry_id, const char* function, const char* module) {
    // One entry at a time: with entry 7 loaded, a request for 9 is fatal, because replacing the
    // buffer would drop a control block still in use. A request for 7 goes on, and TC_NO_ELEMENT
    // lets any entry in.
    if (ws->cur_sl_id != TC_NO_ELEMENT && ws->cur_sl_id != sl_entry_id) tu_fatal(ws, function, module, __LINE__);
    // A loaded entry is not read again, so changes made in the buffer but not yet written survive
    // a second load. A zero length forces a read even when the id matches.
    if (ws->cur_sl_id != sl_entry_id || ws->sl_entry_len == 0) {
        tc_trace(ws, TC_TRC_STATE, function, "reading secure list entry : entry id %hu", sl_entry_id);
        uint16_t length = static_cast<uint16_t>(TC_SL_ENTRY_BUFFER_SIZE);
        tu_sl_getelt(ws, ws->seq_queue, ws->sl_entry_buf, &length, sl_entry_id, ws->cur_sl_key);
        // Length and id are recorded only after the read has succeeded; until then the buffer does
        // not count as holding the entry.
        ws->sl_entry_len = length;
        ws->cur_sl_id = sl_entry_id;
    }
    // The header is read and the entry rewritten with sl_entry_len bytes from
    // the buffer: the length must cover the header and stay inside the buffer.
    if (ws->sl_entry_len < DS_CB_HEADER_SIZE || ws->sl_entry_len > TC_SL_ENTRY_BUFFER_SIZE)
        tu_fatal(ws, function, module, __LINE__);
}

uint16_t tu_sl_discard(tws* ws, uint16_t sl_entry_id, uint16_t backout) {
    return tc_sl_discard(ws, sl_entry_id, backout, co_secq_sync::now);
}

// Works in a fixed order: load, mark, give up the objects, delete the element. The mark and the
// deletion use the same sync, so with a deferred one neither is promised durable on return.
// Afterwards no entry is loaded, and pointers from tc_sl_cb no longer describe a current one.
uint16_t tc_sl_discard(tws* ws, uint16_t sl_entry_id, uint16_t backout, co_secq_sync sync) {
    tc_scope fn(ws, "tu_sl_discard");
    tc_trace(ws, TC_TRC_STATE, fn, "discarding secure list entry : entry id %hu", sl_entry_id);
    tc_sl_load(ws, sl_entry_id, fn, kModule);
    ds_control_block* cb = tc_sl_cb(ws);
    bool distribution = cb->entry_type == static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
    tc_trace(ws, TC_TRC_STATE, fn, "distn type : %s", distribution ? "distn" : "distn report");

    bool agent = ufid_set(cb->agent_ufid);
    bool server = ufid_set(cb->server_ufid);
    // Any one of the three is enough to require the mark. An entry with only other_object set is
    // marked and deleted, with no release call made here. A report naming an object contradicts
    // the format and is fatal.
    bool objects = agent || server || cb->other_object != DS_NO_OTHER_OBJECT;
    if (objects && !distribution) tu_fatal(ws, fn, kModule, __LINE__);
    if (objects) {
        tc_trace(ws, TC_TRC_STATE, fn, "distribution with agent or server object");
        // Marked on the secure list before anything is given up, so that a
        // task ending half-way leaves a recognisable entry. The buffer holds
        // the entry as stored: one already marked (the send side marks it
        // before its transmission entry goes) is not written again.
        if (cb->discard_mark != 1) {
            // Set in the buffer first, because the update writes the buffer as it stands.
            cb->discard_mark = 1;
            tu_sl_update(ws, ws->seq_queue, ws->sl_entry_buf, ws->sl_entry_len, ws->cur_sl_id, sync);
        }
        // Needed only for the messages below, which identify the entry by its id and these two
        // words.
        const key_words key(ws->cur_sl_key);
        const uint16_t word0 = key.word0;
        const uint32_t word1 = key.word1;
        if (agent) {
            tc_trace(ws, TC_TRC_STATE, fn, "releasing use of agent object");
            int16_t rc = db_ufid_dec_use(ws, &cb->agent_ufid, 0, 0);
            // FS_UFID_GONE counts as released. Any other failure is logged and the discard goes
            // on, so an object that cannot be released does not keep the entry in the queue.
            if (rc != FS_UFID_OK && rc != FS_UFID_GONE)
                co_log2(ws, TC_MSG_AGENT_RELEASE, 0, 0, nullptr, "%hu|%hu|%lu", sl_entry_id, word0, word1);
        }
        // Exactly one of the two calls is made for a server object: backout 1 takes gs_backout,
        // backout 0 takes gs_release_usage. Both need the entry's key, so they must run while
        // cur_sl_key still belongs to this entry.
        if (server && backout != 0) {
            tc_trace(ws, TC_TRC_STATE, fn, "backing out server object");
            if (gs_backout(ws, ws->gs_handle, &cb->server_ufid, &cb->data_ufid, ws->cur_sl_key) != 0)
                co_log2(ws, TC_MSG_SERVER_BACKOUT, 0, 0, nullptr, "%hu|%hu|%lu", sl_entry_id, word0, word1);
        } else if (server) {
            tc_trace(ws, TC_TRC_STATE, fn, "releasing use of server object");
            if (gs_release_usage(ws, ws->gs_handle, &cb->server_ufid, &cb->data_ufid, ws->cur_sl_key) != 0)
                co_log2(ws, TC_MSG_SERVER_RELEASE, 0, 0, nullptr, "%hu|%hu|%lu", sl_entry_id, word0, word1);
        }
    }
    // Deleted last: until this point the marked entry still names its objects, so an interrupted
    // discard can be taken up again.
    tu_sl_delelt(ws, ws->seq_queue, sl_entry_id, sync);
    // Without this reset the next tc_sl_load for a different entry would be fatal.
    ws->cur_sl_id = TC_NO_ELEMENT;
    return fn.ret(uint16_t{0});
}

uint16_t tu_chk_ufid_rc(tws* ws, int16_t result, uint16_t allow_516) {
    tc_scope fn(ws, "tu_chk_ufid_rc");
    // FS_UFID_EXISTS and FS_UFID_GONE pass as well as FS_UFID_OK, so a return does not prove that
    // the object is there. With allow_516 zero, a result of 516 is logged as hexadecimal 204 and
    // ends the tasks.
    bool accepted = result == FS_UFID_OK || result == FS_UFID_EXISTS || result == FS_UFID_GONE ||
                    (result == FS_UFID_UNKNOWN && allow_516 != 0);
    if (!accepted) {
        co_log2(ws, TC_MSG_UFID_FAILED, 0, 0, nullptr, "%hx", static_cast<uint16_t>(result));
        tu_shutdown(ws);
    }
    return 0;
}

// An entry must be loaded: its id, key and entry_mu_id all come from the workspace.
co_local_deaths tc_sl_deaths(tws* ws) {
    tc_scope fn(ws, "tc_sl_deaths");
    co_local_deaths deaths;
    const uint16_t rc = co_get_deaths_secq(ws, ws->seq_queue, ws->cur_sl_id, ws->cur_sl_key,
                                           tc_sl_cb(ws)->entry_mu_id, &deaths);
    if (rc != 0) {
        co_log2(ws, TC_MSG_SL_READ, 0, 0, nullptr, "%hx|%hu", rc, ws->cur_sl_id);
        tu_shutdown(ws);
    }
    return deaths;
}

void tc_sl_put_deaths(tws* ws, const co_local_deaths& deaths) {
    tc_scope fn(ws, "tc_sl_put_deaths");
    tu_chk_shutdown(ws);
    // Writes beside the entry only; the control block in the buffer is neither changed nor
    // rewritten.
    const uint16_t rc = co_put_deaths_secq(ws, ws->seq_queue, ws->cur_sl_id, ws->cur_sl_key, deaths);
    if (rc != 0) {
        co_log2(ws, TC_MSG_SL_UPDATE, 0, 0, nullptr, "%hx|%hu", rc, ws->cur_sl_id);
        tu_shutdown(ws);
    }
}

// Passes the queue the offsets of the old death bytes and of the MU_ID within a control block.
// Unlike its neighbours it hands a failure back, leaving the caller to decide.
uint16_t tc_sl_move_deaths(tws* ws) {
    tc_scope fn(ws, "tc_sl_move_deaths");
    return fn.ret(co_move_deaths_secq(ws, ws->seq_queue, offsetof(ds_control_block, reserved_01c),
                                      offsetof(ds_control_block, entry_mu_id)));
}

void tc_chk_store(tws* ws) {
    tc_scope fn(ws, "tc_chk_store");
    tu_chk_ufid_rc(ws, db_store_check(ws), 0);
}

uint16_t tu_agt_obj_size(tws* ws, const fs_ufid* agent, uint32_t* size) {
    tc_scope fn(ws, "tu_agt_obj_size");
    *size = 0;
    char name[FS_NAME_SIZE] = {};
    tu_chk_ufid_rc(ws, db_ufid_getname(ws, agent, 0, 0, name), 0);
    // Forces termination, since the name goes to co_open and into messages as a C string.
    name[FS_NAME_SIZE - 1] = '\0';

    co_file file = 0;
    uint16_t rc = co_open(ws, name, CO_OPEN_READ, &file);
    // These four results are passed back once tc_chk_store has found the store still serving; any
    // other open failure is fatal.
    if (rc == CO_FILE_NOT_FOUND || rc == CO_PATH_NOT_FOUND || rc == CO_FILE_TOO_MANY || rc == CO_FILE_DENIED) {
        co_log2(ws, TC_MSG_AGENT_OPEN, 0, 0, nullptr, "%hx|%s", rc, name);
        tc_chk_store(ws);
        fn.quit();
        return fn.ret(rc);
    }
    if (rc != 0) tu_fatal(ws, fn, kModule, __LINE__);

    uint32_t end = 0;
    // The position this seek returns is taken as the file's size. When it fails, *size keeps the
    // zero set at entry.
    rc = co_lseek(ws, file, 0, 2, &end);
    if (rc != 0) {
        co_log2(ws, TC_MSG_AGENT_SEEK, 0, 0, nullptr, "%hx|%s", rc, name);
        tc_chk_store(ws);
    } else {
        *size = end;
    }
    // Reached after a failed seek too, so the file is closed on both paths. A failed close is only
    // logged and does not alter the result.
    uint16_t close_rc = co_close(ws, file);
    if (close_rc != 0) co_log2(ws, TC_MSG_AGENT_CLOSE, 0, 0, nullptr, "%hx|%s", close_rc, name);
    return fn.ret(rc);
}

uint16_t tu_last_stuff_rcvd(tws* ws, uint16_t sl_entry_id, uint16_t* structure, uint32_t* bytes) {
    tc_scope fn(ws, "tu_last_stuff_rcvd");
    // Checked before loading: when nothing is loaded, cur_sl_id equals TC_NO_ELEMENT too, and
    // tc_sl_load could accept an old buffer as the entry.
    if (sl_entry_id == TC_NO_ELEMENT) tu_fatal(ws, fn, kModule, __LINE__);
    tc_sl_load(ws, sl_entry_id, fn, kModule);
    ds_control_block* cb = tc_sl_cb(ws);
    uint16_t st = cb->restart_structure;
    uint32_t held = cb->restart_bytes;
    uint16_t result = 0;

    // A structure marked complete needs no query; its stored point is returned unchanged.
    if (held != DS_BYTES_COMPLETE) {
        if (st == DS_STRUCT_AGENT) {
            uint16_t rc = tu_agt_obj_size(ws, &cb->agent_ufid, &held);
            // A missing file means that nothing of the agent object is held, which is a valid
            // restart point and not a failure.
            if (rc == CO_FILE_NOT_FOUND) held = 0;
            else result = rc;
        } else if (st == DS_STRUCT_SERVER) {
            int16_t rc = gs_query_last_b(ws, ws->gs_handle, &cb->server_ufid, &held);
            if (rc != FS_GS_OK) {
                char name[FS_NAME_SIZE] = {};
                // The message names no file when there is none.
                (void)db_ufid_getname(ws, &cb->server_ufid, 0, 0, name);
                name[FS_NAME_SIZE - 1] = '\0';
                co_log2(ws, TC_MSG_SERVER_QUERY, 0, 0, nullptr, "%hx|%s", static_cast<uint16_t>(rc), name);
                if (rc == FS_GS_STORE_ERROR) {
                    tc_chk_store(ws);
                    result = static_cast<uint16_t>(rc);
                } else if (rc == FS_GS_NO_OBJECT || rc == FS_GS_NONE_HELD) {
                    // Neither answer is an error: both lead to the step back below with result
                    // still 0.
                    held = 0;
                } else {
                    tu_fatal(ws, fn, kModule, __LINE__);
                }
            }
        }
        // Nothing held of a structure: the partner restarts after the one before.
        if (held == 0) {
            // With the server structure at 4096 bytes and FS_GS_NONE_HELD answered, the point
            // becomes the agent structure, complete, or the header when no agent object is named.
            // Zero bytes of any other structure has nothing to step back to and is fatal.
            if (st == DS_STRUCT_AGENT) st = DS_STRUCT_HEADER;
            else if (st == DS_STRUCT_SERVER) st = ufid_set(cb->agent_ufid) ? DS_STRUCT_AGENT : DS_STRUCT_HEADER;
            else tu_fatal(ws, fn, kModule, __LINE__);
            held = DS_BYTES_COMPLETE;
        }
        // Written only when the point moved and the queries succeeded. A failed agent open also
        // leaves held at 0 and steps the outputs back, but its nonzero result keeps the stored
        // point as it was.
        if (result == 0 && (st != cb->restart_structure || held != cb->restart_bytes)) {
            cb->restart_structure = st;
            cb->restart_bytes = held;
            tu_sl_update(ws, ws->seq_queue, ws->sl_entry_buf, ws->sl_entry_len, ws->cur_sl_id);
        }
    }
    *structure = st;
    *bytes = held;
    tc_trace(ws, TC_TRC_STATE, fn, "last structure %hx bytes %lu", st, held);
    return fn.ret(result);
}
