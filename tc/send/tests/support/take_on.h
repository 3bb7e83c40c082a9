// A distribution queued by zelnode and taken on by a send task as the work
// selection and the first build take it on: its transmission entry taken,
// a MU_ID assigned (and left locked), its control block marked as being
// sent under that MU_ID. For the disposal tests and their task programs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tws.h"
#include "zel_cursor.h"
#include "zelco.h"
#include "zelfs.h"

namespace zeltest {

struct taken_dist {
    uint16_t sl_id = TC_NO_ELEMENT;
    uint8_t key[8] = {};
    int32_t tx = TC_NO_ENTRY;
    int32_t mu_id = 0;
    int32_t muid_index = TC_NO_ENTRY;
    fs_ufid agent = fs_ufid_none(), server = fs_ufid_none();
};

// zelnode queue with the arguments after "queue": the secure-list id it
// printed, TC_NO_ELEMENT when it failed.
inline uint16_t zelnode_queue(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> all{"queue"};
    all.insert(all.end(), args.begin(), args.end());
    const zelnode_result r = zelnode(all);
    if (output) *output = r.out;
    if (r.code != 0 || r.out.size() < 2) return TC_NO_ELEMENT;
    return static_cast<uint16_t>(std::stoul(r.out.substr(r.out.find_last_of('\n', r.out.size() - 2) + 1)));
}

// The transmission entry of `conn` that names sl_id, -1 none. Under the
// table semaphore, which the caller holds.
inline int32_t tx_naming_held(tws* ws, uint16_t conn, uint16_t sl_id) {
    for (const tc_tx_prty_queue& q : ws->txlist->conn[conn].prty)
        for (int32_t i = q.first; i >= 0; i = tc_tx_at(ws, i, "tx_naming", "test")->next)
            if (tc_tx_at(ws, i, "tx_naming", "test")->sl_entry_id == sl_id) return i;
    return TC_NO_ENTRY;
}

// Takes the distribution sl_id of `conn` on. False when it is not listed or
// its control block cannot be read.
inline bool take_on(tws* ws, uint16_t conn, uint16_t sl_id, taken_dist& d) {
    d.sl_id = sl_id;
    tc_sema_take(ws, ws->table_sema, "take_on", "test");
    d.tx = tx_naming_held(ws, conn, sl_id);
    if (d.tx >= 0) {
        tc_tx_entry* e = tc_tx_at(ws, d.tx, "take_on", "test");
        if (e->ready_state != 0) --ws->txlist->conn[conn].prty[e->prty_slot].ready_count;
        e->ready_state = 0;
        e->taken = 1;
    }
    tc_sema_give(ws, ws->table_sema, "take_on", "test");
    if (d.tx < 0) return false;

    std::vector<uint8_t> cb(TC_SL_ENTRY_BUFFER_SIZE);
    uint32_t length = static_cast<uint32_t>(cb.size());
    if (co_getelt_secq(ws, ws->seq_queue, cb.data(), &length, sl_id, d.key) != 0 || length < 0x080 + 12) return false;
    cb.resize(length);
    tu_muid_assign(ws, conn, 0, ws->table_sema, d.tx, sl_id, d.key, &d.mu_id, &d.muid_index);
    tc_muid_entry entry{};
    tu_muid_inspect(ws, conn, 0, ws->table_sema, d.mu_id, d.muid_index, &entry);
    // Being sent, under this MU_ID and its record.
    zel::byte_writer(cb.data() + 0x002, 2).put_u16_le(2);
    zel::byte_writer(cb.data() + 0x05C, 4).put_u32_le(static_cast<uint32_t>(d.mu_id));
    zel::byte_writer(cb.data() + 0x060, 2).put_u16_le(entry.record_id);
    std::memcpy(d.agent.bytes, cb.data() + 0x068, 12);
    std::memcpy(d.server.bytes, cb.data() + 0x074, 12);
    return co_update_secq(ws, ws->seq_queue, cb.data(), length, sl_id) == 0;
}

}  // namespace zeltest
