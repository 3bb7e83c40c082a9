// A send task on a real small node with distributions queued by the node
// administration program and taken on as the work selection takes them:
// the transmission entry taken, a MU_ID assigned and locked, the control
// block marked as being sent. What the tests read back (secure-list
// elements, routing notices, queued control MUs, records) is read through
// the public queues and segments and compared with bytes written from the
// published layouts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtuhld.h"
#include "tc/send/tests/cmu_units.h"
#include "tc/send/tests/support/take_on.h"
#include "tc/send/ts_workspace.h"
#include "tests/support/node_fixture.h"
#include "zel_cursor.h"
#include "zelfs.h"

namespace zeltest {

using bytes = std::vector<uint8_t>;
using cmu_units::hex;

// The PRMU of a MU_ID: X'000A' X'157E' X'06' X'03' MU_ID.
inline bytes prmu_bytes(uint32_t mu_id) {
    bytes b = hex("000A 157E 0603");
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(mu_id >> shift));
    return b;
}

// ws is the workspace's common prefix, sw the whole send workspace.
struct sent_node_test : node_task_test<0> {
    ts_tws* sw = nullptr;

    using dist = taken_dist;

    void SetUp() override {
        node_task_test::SetUp();
        ASSERT_TRUE(ensure_lock_owner_segment());
        // A send task's workspace in place of the common prefix alone.
        detach_task(ws);
        ws = attach_task(0, 0, sizeof(ts_tws));
        ASSERT_NE(ws, nullptr);
        sw = ts_of(ws);
        ASSERT_EQ(gs_initiate_svr(ws, &ws->gs_handle), 0);
        sw->ts.remu_snacr = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TC_SNACR_BUFFER_TAG));
        ASSERT_NE(sw->ts.remu_snacr, nullptr);
        sw->ts.cmu_kind = TC_GOT_CRMU;
        // The registry as a first resynchronisation leaves it.
        ASSERT_EQ(tu_muid_reset(ws, 0, 0, ws->table_sema, 1, nullptr), 0);
    }
    void TearDown() override {
        if (sw) co_free_int(ws, sw->ts.remu_snacr, "sent_node_test");
        node_task_test::TearDown();
    }

    // The whole line of the first message msg, "" when none.
    std::string log_line(uint32_t msg) const {
        const std::string text = log(), tag = "] " + std::to_string(msg) + " ";
        const size_t at = text.find(tag);
        if (at == std::string::npos) return "";
        const size_t begin = text.rfind('\n', at);
        return text.substr(begin == std::string::npos ? 0 : begin + 1, text.find('\n', at) - begin - 1);
    }

    // Queues a distribution for CONN0 with zelnode queue and takes it on as
    // the work selection and the first build do; the MU_ID stays locked.
    dist send(bool objects = true, bool report = false) {
        dist d;
        std::vector<std::string> args{"CONN0", "--dest", "NETB.NODEB"};
        if (objects) {
            std::ofstream(node.path("agent.in")) << "AGENT OBJECT";
            std::ofstream(node.path("server.in")) << "SERVER OBJECT BYTES";
            for (const char* a : {"--agent", "agent.in", "--server", "server.in"})
                args.push_back(a[0] == '-' ? std::string(a) : node.path(a));
        }
        if (report) args.push_back("--report");
        std::string out;
        const uint16_t sl_id = zelnode_queue(args, &out);
        EXPECT_NE(sl_id, TC_NO_ELEMENT) << out;
        EXPECT_TRUE(sl_id != TC_NO_ELEMENT && take_on(ws, 0, sl_id, d));
        return d;
    }

    // The send engine's current distribution: d, not loaded.
    void make_current(const dist& d) {
        ws->tx_index = d.tx;
        ws->cur_sl_id = d.sl_id;
        std::memcpy(ws->cur_sl_key, d.key, 8);
        ws->sl_entry_len = 0;
        ws->mu_id = d.mu_id;
        ws->mu_instance = 1;
        ws->muid_index = d.muid_index;
    }
    // The same, loaded into sl_entry_buf as the build loads it.
    void load_current(const dist& d) {
        make_current(d);
        tc_sl_load(ws, d.sl_id, "load_current", "test");
    }

    // The transmission entry of CONN0 that names sl_id, -1 none.
    int32_t tx_naming(uint16_t sl_id) {
        tc_sema_take(ws, ws->table_sema, "tx_naming", "test");
        const int32_t index = tx_naming_held(ws, 0, sl_id);
        tc_sema_give(ws, ws->table_sema, "tx_naming", "test");
        return index;
    }
    tc_tx_entry& tx(int32_t index) { return *tc_tx_at(ws, index, "tx", "test"); }
    tc_tx_prty_queue& prty_queue(int32_t index) { return ws->txlist->conn[0].prty[tx(index).prty_slot]; }
    // Released as the clean-up after a sent distribution releases it.
    void release(int32_t index) { ASSERT_EQ(tu_tx_release(ws, 0, ws->table_sema, index), 0); }

    tc_muid_entry muid(int32_t mu_id) {
        tc_muid_entry e{};
        int32_t index = TC_NO_ENTRY;
        tu_muid_find(ws, 0, 0, ws->table_sema, mu_id, &index);
        tu_muid_inspect(ws, 0, 0, ws->table_sema, mu_id, index, &e);
        return e;
    }
    int32_t muid_index_of(int32_t mu_id) {
        int32_t index = TC_NO_ENTRY;
        tu_muid_find(ws, 0, 0, ws->table_sema, mu_id, &index);
        return index;
    }
    void set_muid(const dist& d, uint16_t mask, MUID_STATE state, int16_t instance = 1, uint32_t sense = 0) {
        tc_muid_entry image{};
        image.state = static_cast<uint16_t>(state);
        image.instance = instance;
        image.sense_code = sense;
        ASSERT_EQ(tu_muid_update(ws, 0, 0, ws->table_sema, d.mu_id, d.muid_index, mask, &image), 0);
    }

    // Element ids of a secure queue, ascending.
    std::vector<uint16_t> element_ids(const char* queue) { return zeltest::queue_ids(node.dir(), queue); }
    bytes element(co_secq_handle q, uint16_t id, uint8_t key[8] = nullptr) {
        bytes e(DS_CB_MAX_SIZE);
        uint32_t len = static_cast<uint32_t>(e.size());
        uint8_t k[8];
        if (co_getelt_secq(ws, q, e.data(), &len, id, key ? key : k) != 0) return {};
        e.resize(len);
        return e;
    }

    // The units queued for CONN0's partner, in order (read, so taken).
    std::vector<bytes> queued_units() {
        std::vector<bytes> units;
        for (;;) {
            bytes b(TC_CMU_MAX);
            uint16_t len = 0;
            int32_t index = TC_NO_ENTRY;
            if (tu_cmuq_read(ws, 0, 0, ws->table_sema, &len, b.data(), &index) != TC_STEP_DONE) break;
            b.resize(len);
            units.push_back(b);
        }
        return units;
    }
    // Fills the control-MU pool with units of another connection.
    void fill_cmu_pool() {
        const bytes filler = prmu_bytes(999);
        while (tu_cmuq_write(ws, 1, 0, ws->table_sema, 0, static_cast<uint16_t>(filler.size()), filler.data(),
                             TC_NO_ENTRY) == TC_STEP_DONE) {
        }
    }

    // The file server still holds the object.
    bool object_held(const fs_ufid& u) { return db_ufid_test_use(ws, &u, 0, 0) == FS_UFID_EXISTS; }
    uint16_t hold_type() { return tu_enquire_tx(ws, 0, nullptr); }

    // What a control-MU handler leaves of a distribution d taken on and
    // released.

    // The state of MU_ID mu_id; MUID_STATE::INVALID: it has no entry.
    void expect_mu_id_state(int32_t mu_id, MUID_STATE after) {
        if (after == MUID_STATE::INVALID) {
            EXPECT_EQ(muid_index_of(mu_id), TC_NO_ENTRY) << muid_state_name(muid(mu_id).state);
            return;
        }
        ASSERT_NE(muid_index_of(mu_id), TC_NO_ENTRY);
        EXPECT_STREQ(muid_state_name(muid(mu_id).state), muid_state_name(static_cast<uint16_t>(after)));
    }
    // The transmission entry gone (ready below 0), or listed with that
    // ready state, not taken, naming its MU_ID's entry.
    void expect_tx_entry(const dist& d, int ready) {
        if (ready < 0) {
            EXPECT_EQ(tx_naming(d.sl_id), TC_NO_ENTRY);
            return;
        }
        ASSERT_EQ(tx_naming(d.sl_id), d.tx);
        EXPECT_EQ(tx(d.tx).ready_state, ready);
        EXPECT_EQ(tx(d.tx).muid_index, muid_index_of(d.mu_id));
        EXPECT_EQ(tx(d.tx).taken, 0);
    }
    // A control block sent again from the start: no hold mark, no MU_ID.
    static void clear_mu_id(bytes& cb) {
        put16(cb, 0x002, 0);
        put32(cb, 0x05C, 0);
        put16(cb, 0x060, 0xFFFF);
    }
    // The units queued for the partner: none ("") or the one written in hex,
    // its MMMMMMMM the MU_ID.
    void expect_unit(const char* unit, int32_t mu_id) {
        const std::vector<bytes> units = queued_units();
        if (unit[0] == 0) {
            EXPECT_TRUE(units.empty()) << units.size();
            return;
        }
        std::string s(unit);
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(mu_id));
        if (size_t at = s.find("MMMMMMMM"); at != std::string::npos) s.replace(at, 8, digits);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0], hex(s));
    }

    // zelnode check finds the node consistent.
    void expect_consistent() {
        const zelnode_result r = zelnode({"check"});
        EXPECT_EQ(r.code, 0) << r.out;
    }
};

}  // namespace zeltest
