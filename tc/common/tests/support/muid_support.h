// Test support for the MU_ID registry: the lock-owner segment, transmission
// entries as the node's services make them, and the ZELTCMUI records built
// byte by byte from their published layout (not from the product's structs),
// so that a layout mistake shared by writer and reader still shows.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_lockown.h"
#include "tc/common/shared_state.h"
#include "tc/common/tws.h"
#include "tests/support/raw_bytes.h"
#include "zel_cursor.h"
#include "zel_node.h"
#include "zelco.h"

namespace zeltest {

// A node made without the lock-owner segment gets it here (zero-filled, as
// the administration program makes it).
inline bool ensure_lock_owner_segment() {
    if (co_shmfind(nullptr, TC_LOCK_OWNER_SEGMENT)) return true;
    int rc = zelco::create_segment(zelco::node_dir(), TC_LOCK_OWNER_SEGMENT, sizeof(tc_muid_lock_owners));
    return (rc == 0 || rc == EEXIST) && co_shmfind(nullptr, TC_LOCK_OWNER_SEGMENT) != nullptr;
}

inline tc_lock_owner* lock_owners(uint16_t conn, uint16_t dir) {
    auto* seg = static_cast<tc_muid_lock_owners*>(co_shmfind(nullptr, TC_LOCK_OWNER_SEGMENT));
    return seg ? seg->owner[conn][dir] : nullptr;
}

// This process as the holder of the locks it takes.
inline tc_lock_owner own_lock_owner() {
    tc_lock_owner me{};
    tc_lock_owner_self(me);
    return me;
}
inline bool same_owner(const tc_lock_owner& a, const tc_lock_owner& b) {
    return a.pid == b.pid && a.token == b.token;
}

// A holder that has ended: process `pid` (which may live on, or be a new
// process under an old pid) without the locked file of a holder.
inline tc_lock_owner ended_owner(int32_t pid) { return {pid, 0, 0x0123456789ABCDEFu}; }

// A transmission entry at the tail of priority slot `prty` of `conn`. Ready
// state 0 stands for an entry a send task has taken (as before an
// assignment); otherwise it counts as ready. Taken under the send side's
// table semaphore, which `ws` (direction 0) holds as table_sema.
inline int32_t add_tx_entry(tws* ws, uint16_t conn, uint16_t prty, uint16_t ready_state) {
    static const char fn[] = "add_tx_entry";
    tc_sema_take(ws, ws->table_sema, fn, "test");
    int32_t idx = tc_pool_take(ws, ws->txlist->pool, tc_tx_at, fn, "test");
    if (idx >= 0) {
        tc_tx_entry* tx = tc_tx_at(ws, idx, fn, "test");
        tx->taken = ready_state == 0 ? 1 : 0;
        tx->conn = conn;
        tx->prty_slot = prty;
        tx->sl_entry_id = 0;
        tx->ready_state = ready_state;
        tx->attempts = 0;
        tx->timer_start = 0;
        tx->timer_next = tx->timer_prev = TC_NO_ENTRY;
        tx->muid_index = TC_NO_ENTRY;
        tc_tx_prty_queue& q = ws->txlist->conn[conn].prty[prty];
        tc_list_append(q.first, q.last, tc_tx_at, ws, idx, &tc_tx_entry::next, &tc_tx_entry::prev, fn, "test");
        ++q.count;
        if (ready_state != 0) ++q.ready_count;
    }
    tc_sema_give(ws, ws->table_sema, fn, "test");
    return idx;
}

// ---------------------------------------------------------------- records

// Little-endian fields of the stored records, through the cursor.
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    EXPECT_TRUE(at <= b.size() && zel::byte_writer(b.data() + at, b.size() - at).put_u16_le(v)) << at;
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    EXPECT_TRUE(at <= b.size() && zel::byte_writer(b.data() + at, b.size() - at).put_u32_le(v)) << at;
}
inline uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return raw::of(b).u16(at); }
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return raw::of(b).u32(at); }

// The 52 bytes that describe a MU_ID entry.
inline std::vector<uint8_t> muid_record_bytes(const char (&conn_name)[16], uint16_t dir, const tc_muid_entry& e) {
    std::vector<uint8_t> b(52, 0);
    std::memcpy(b.data(), conn_name, 16);
    put16(b, 16, dir);
    put32(b, 20, static_cast<uint32_t>(e.mu_id));
    put16(b, 24, e.state);
    put16(b, 26, static_cast<uint16_t>(e.instance));
    put16(b, 28, e.sl_entry_id);
    std::memcpy(b.data() + 32, e.sl_entry_key, 8);
    put32(b, 40, e.sense_code);
    put16(b, 44, e.conv_failed);
    put16(b, 46, e.disposition);
    return b;
}

// The 52 bytes that describe a registry header.
inline std::vector<uint8_t> registry_record_bytes(const char (&conn_name)[16], uint16_t dir,
                                                  const tc_muid_registry& r) {
    std::vector<uint8_t> b(52, 0);
    std::memcpy(b.data(), conn_name, 16);
    put16(b, 16, dir);
    std::memcpy(b.data() + 24, r.resynch_stamp, 20);
    put16(b, 44, (r.registry_flags & REG_RESYNCH_NEEDED) ? 1 : 0);
    put32(b, 48, static_cast<uint32_t>(r.next_mu_id));
    return b;
}

// Element `id` of ZELTCMUI; empty when it cannot be read. *rc gets the result.
inline std::vector<uint8_t> read_mui(tws* ws, uint16_t id, uint16_t* rc = nullptr) {
    std::vector<uint8_t> b(128);
    uint32_t len = static_cast<uint32_t>(b.size());
    uint8_t key[8];
    uint16_t r = co_getelt_secq(ws, ws->mui_queue, b.data(), &len, id, key);
    if (rc) *rc = r;
    if (r != 0) return {};
    b.resize(len);
    return b;
}

// Every element of ZELTCMUI by id (ids are handed out lowest free first, so
// the first `limit` ids hold them all in these tests). Elements that cannot
// be read (torn) are returned with an empty body and their result in `rc`.
struct mui_element {
    uint16_t id;
    uint16_t rc;
    std::vector<uint8_t> bytes;
};
inline std::vector<mui_element> all_mui_elements(tws* ws, uint16_t limit = 2048) {
    std::vector<mui_element> out;
    for (uint32_t id = 0; id < limit; ++id) {
        uint16_t rc = 0;
        std::vector<uint8_t> b = read_mui(ws, static_cast<uint16_t>(id), &rc);
        if (rc == CO_SECQ_NOT_FOUND) continue;
        out.push_back({static_cast<uint16_t>(id), rc, b});
    }
    return out;
}

// "" when the record describes something the registry can hold, else why not.
inline std::string record_problem(tws* ws, const std::vector<uint8_t>& b) {
    if (b.size() != 52) return "length " + std::to_string(b.size());
    bool named = false;
    for (uint16_t i = 0; i < ws->ctl->conn_count && i < TC_MAX_CONNECTIONS; ++i)
        named = named || std::memcmp(b.data(), ws->ctl->conn[i].name, 16) == 0;
    if (!named) return "unknown connection name";
    uint16_t dir = get16(b, 16);
    if (dir > 1) return "direction " + std::to_string(dir);
    if (get16(b, 18) != 0) return "bytes 18-19 not zero";
    int32_t mu_id = static_cast<int32_t>(get32(b, 20));
    if (mu_id == 0) {   // registry record
        uint16_t flag = get16(b, 44);
        if (flag > 1) return "resynch flag " + std::to_string(flag);
        if (get16(b, 46) != 0) return "bytes 46-47 not zero";
        if (static_cast<int32_t>(get32(b, 48)) < 1) return "next MU_ID below 1";
        return "";
    }
    if (mu_id < 1) return "MU_ID " + std::to_string(mu_id);
    uint16_t state = get16(b, 24);
    if (state < 1 || state > 10) return "state " + std::to_string(state);
    if (get16(b, 30) != 0) return "bytes 30-31 not zero";
    if (get16(b, 44) > 1) return "conv_failed " + std::to_string(get16(b, 44));
    if (get16(b, 46) > 4) return "disposition " + std::to_string(get16(b, 46));
    if (get32(b, 48) != 0) return "bytes 48-51 not zero";
    return "";
}

}  // namespace zeltest
