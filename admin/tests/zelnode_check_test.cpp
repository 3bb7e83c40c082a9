// zelnode check: each kind of damage that a task dying in the middle of an
// update leaves is found (exit 1, with a line saying what), repaired by
// check --repair (exit 3), and the node is consistent afterwards with every
// queued distribution on its transmission list exactly once. The damage is
// made by writing the segments' bytes at the offsets of their layouts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/formats/ds_control_block.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
#include "zelco.h"

namespace {

using zeltest::raw;
using zeltest::zelnode;

const char CONFIG[] =
    "local RGN=NETA REN=NODEA\n"
    "pools tx=4 muid=4 cmuq=4\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n"
    "connection NAME=PARTNER2 RGN=NETC REN=NODEC TYPE=tcpip HOST=127.0.0.1\n";

// Raw offsets of MOXTCTXS and MOXTCMUS.
constexpr size_t TX_POOL = 179200, TX_ENTRIES = 179212, TX_ENTRY = 48;
constexpr size_t MU_REGISTRY = 64000, MU_POOL = 134400, MU_ENTRIES = 134412, MU_ENTRY = 68;
constexpr size_t CQ_POOL = 19200, CQ_ENTRIES = 19212, CQ_ENTRY = 128, CQ_UNREAD = 10;   // queue of PARTNER1 send at 0
// Entry fields.
constexpr size_t IN_USE = 0, NEXT_FREE = 4, NEXT = 12, TX_MUID = 44, MU_TX = 28;
// Queue head of PARTNER1 (connection 0) at priority X'F0' (slot 0).
constexpr size_t Q_FIRST = 0, Q_LAST = 4, Q_COUNT = 8, Q_READY = 10;

struct check_node : ::testing::Test {
    zeltest::temp_node node;
    tws* task = nullptr;
    uint16_t first = 0, second = 0;   // secure-list ids of the two distributions
    int32_t first_tx = -1;
    int32_t muid_index = -1;

    void SetUp() override {
        const std::string cfg = node.path("node.cfg");
        std::ofstream(cfg) << CONFIG;
        ASSERT_EQ(zelnode({"init", cfg}).code, 0);
        first = queue();
        second = queue();
        first_tx = tx().i32(Q_FIRST);
        // A send task has taken the first one on: MU_ID 1, locked.
        task = zeltest::attach_task(0, 0);
        ASSERT_NE(task, nullptr);
        ASSERT_EQ(tu_muid_reset(task, 0, 0, task->table_sema, 1, nullptr), 0);
        uint8_t key[8] = {};
        int32_t mu_id = 0;
        ASSERT_EQ(tu_muid_assign(task, 0, 0, task->table_sema, first_tx, first, key, &mu_id, &muid_index), 0);
        // and queued a control message unit for it.
        const uint8_t unit[] = {0x00, 0x0A, 0x15, 0x7E, 0x06, 0x03, 0x00, 0x00, 0x00, 0x01};
        ASSERT_EQ(tu_cmuq_write(task, 0, 0, task->table_sema, 0, sizeof unit, unit, muid_index), TC_STEP_DONE);
        ASSERT_EQ(zelnode({"check"}).code, 0);
    }
    void TearDown() override { zeltest::detach_task(task); }

    uint16_t queue() {
        const auto r = zelnode({"queue", "PARTNER1"});
        EXPECT_EQ(r.code, 0) << r.out;
        return r.code == 0 ? static_cast<uint16_t>(std::stoul(r.out)) : 0xFFFF;
    }
    raw segment(const char* name) { return {zeltest::read_file(node.path(std::string("shm/") + name))}; }
    raw tx() { return segment("MOXTCTXS"); }
    void poke(const char* name, size_t at, int32_t value, size_t width = 4) {
        const int fd = open(node.path(std::string("shm/") + name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &value, width, static_cast<off_t>(at)), static_cast<ssize_t>(width));
        close(fd);
    }
    void poke_tx(size_t at, int32_t value, size_t width = 4) { poke("MOXTCTXS", at, value, width); }
    static size_t tx_at(int32_t i, size_t field) { return TX_ENTRIES + static_cast<size_t>(i) * TX_ENTRY + field; }
    static size_t mu_at(int32_t i, size_t field) { return MU_ENTRIES + static_cast<size_t>(i) * MU_ENTRY + field; }

    // Takes the head of a pool's free chain as a dying addition leaves it:
    // marked in use, off the chain, counted, on no list.
    void take_free_head(const char* name, size_t pool, size_t entries, size_t size) {
        const raw seg = segment(name);
        const int32_t head = seg.i32(pool + 4);
        ASSERT_GE(head, 0);
        const size_t e = entries + static_cast<size_t>(head) * size;
        poke(name, pool + 4, seg.i32(e + NEXT_FREE));
        poke(name, e + IN_USE, 1, 2);
        poke(name, pool + 2, seg.u16(pool + 2) + 1, 2);
    }

    // Adds a control block to the secure list as a queue killed after its
    // secure-list add leaves it: queued for PARTNER1, no transmission entry.
    uint16_t add_control_block(int32_t mu_id = 0) {
        std::vector<uint8_t> buf(DS_CB_HEADER_SIZE + 32, 0);
        ds_control_block* cb = ds_cb(buf.data());
        cb->entry_word = DS_ENTRY_WORD;
        cb->entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
        std::memcpy(cb->queued_conn, "PARTNER1", 8);
        cb->service_params.priority = 0xF0;
        cb->dest_count = 1;
        cb->entry_mu_id = mu_id;
        cb->tc_hold = static_cast<uint16_t>(mu_id ? DS_TC_HOLD::SENDING : DS_TC_HOLD::FREE);
        uint16_t id = 0xFFFF;
        uint8_t key[8];
        EXPECT_EQ(co_add_secq(task, task->seq_queue, buf.data(), static_cast<uint32_t>(buf.size()), &id, key), 0);
        return id;
    }

    // The secure-list ids on PARTNER1's X'F0' queue, by how often each stands there.
    std::map<uint16_t, int> queued() {
        const raw t = tx();
        std::map<uint16_t, int> ids;
        int32_t i = t.i32(Q_FIRST);
        for (int steps = 0; i >= 0 && i < 4 && steps < 4; ++steps, i = t.i32(tx_at(i, NEXT)))
            ++ids[t.u16(tx_at(i, 24))];
        return ids;
    }
};

TEST_F(check_node, each_kind_of_damage_is_found_repaired_and_nothing_queued_is_lost) {
    struct damage {
        const char* name;
        std::function<void()> make;
        std::string says;
        bool second_stays = true;
    };
    uint16_t orphan = 0xFFFF;
    const damage cases[] = {
        {"entry in use on no list",
         [&] { take_free_head("MOXTCTXS", TX_POOL, TX_ENTRIES, TX_ENTRY); }, "is in use but on no list"},
        {"MU_ID entry in use on no list",
         [&] { take_free_head("MOXTCMUS", MU_POOL, MU_ENTRIES, MU_ENTRY); }, "MU_ID entry"},
        {"control-MU queue entry in use on no list",
         [&] { take_free_head("MOXTCCQS", CQ_POOL, CQ_ENTRIES, CQ_ENTRY); }, "control-MU queue entry"},
        {"unread units counted wrong", [&] { poke("MOXTCCQS", CQ_UNREAD, 0, 2); }, "counts 1 entries, 0 unread"},
        {"entries counted wrong", [&] { poke_tx(Q_COUNT, 3, 2); }, "counts 3 entries, 2 ready; it holds 2, 2 ready"},
        {"ready entries counted wrong", [&] { poke_tx(Q_READY, 0, 2); }, "counts 2 entries, 0 ready"},
        {"pool used counted wrong", [&] { poke_tx(TX_POOL + 2, 3, 2); }, "pool_used 3, but 2 entries are in use"},
        {"a tail that an append did not reach",
         [&] { poke_tx(Q_LAST, first_tx); }, "its links do not make one list"},
        {"a list that loops", [&] { poke_tx(tx_at(first_tx, NEXT), first_tx); }, "met twice"},
        {"an orphan control block", [&] { orphan = add_control_block(); }, "named by no transmission entry"},
        {"a control block deleted under its entry",
         [&] { ASSERT_EQ(co_delelt_secq(task, task->seq_queue, second), 0); },
         "which does not exist", false},
        {"next MU_ID names an entry", [&] { poke("MOXTCMUS", MU_REGISTRY + 24, 1); }, "next MU_ID 1 has an entry"},
        {"a link made on one side only", [&] { poke_tx(tx_at(first_tx, TX_MUID), -1); },
         "names transmission entry"},
        {"a link to a free entry",
         [&] { poke("MOXTCMUS", mu_at(muid_index, MU_TX), 3); }, "names transmission entry 3"},
        {"a MU_ID record of no entry",
         [&] {
             const uint8_t record[52] = {'P', 'A', 'R', 'T', 'N', 'E', 'R', '1'};
             uint16_t id = 0;
             uint8_t key[8];
             ASSERT_EQ(co_add_secq(task, task->mui_queue, record, sizeof record, &id, key), 0);
         },
         "belongs to no entry"},
        {"a lock without its holder",   // MU_ID 1's holder token cleared
         [&] {
             poke("MOXTCMLO", 8, 0);
             poke("MOXTCMLO", 12, 0);
         },
         "without its holder"},
        {"a lock table with a gap",
         [&] {
             poke("MOXTCMUS", 0, 0);
             poke("MOXTCMUS", 4, 1);
         },
         "lock table PARTNER1 send"},
    };
    // Each case on the node as the set-up left it, in turn: the repair of
    // one must leave the next one's starting point.
    for (const damage& d : cases) {
        SCOPED_TRACE(d.name);
        orphan = 0xFFFF;
        d.make();
        auto r = zelnode({"check"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find(d.says), std::string::npos) << r.out;
        r = zelnode({"check", "--repair"});
        EXPECT_EQ(r.code, 3) << r.out;
        EXPECT_NE(r.out.find("repaired"), std::string::npos) << r.out;
        r = zelnode({"check"});
        EXPECT_EQ(r.code, 0) << r.out;

        std::map<uint16_t, int> want{{first, 1}};
        if (d.second_stays) want[second] = 1;
        if (orphan != 0xFFFF) want[orphan] = 1;
        EXPECT_EQ(queued(), want);
        // Back to the set-up's two distributions for the next case.
        if (!d.second_stays) second = queue();
        if (orphan != 0xFFFF) {
            int32_t index = -1;
            for (int32_t i = tx().i32(Q_FIRST), steps = 0; i >= 0 && steps < 4; i = tx().i32(tx_at(i, NEXT)), ++steps)
                if (tx().u16(tx_at(i, 24)) == orphan) index = i;
            ASSERT_GE(index, 0);
            ASSERT_EQ(tu_tx_remove(task, 0, task->table_sema, 0, index), 0);
            ASSERT_EQ(co_delelt_secq(task, task->seq_queue, orphan), 0);
        }
        ASSERT_EQ(zelnode({"check"}).code, 0);
    }
}

// A lock row change that a task killed half way left pending is no damage:
// the check reads the row as the change makes it, the repair finishes it
// as the next lock operation would.
TEST_F(check_node, a_lock_change_left_half_written_counts_as_made) {
    constexpr size_t JOURNAL = 16 * 16000, J_SLOTS = JOURNAL + 4, J_OWNERS = JOURNAL + 48;
    const raw owners = segment("MOXTCMLO");
    ASSERT_EQ(segment("MOXTCMUS").i32(0), 1);   // MU_ID 1, locked by the set-up's task
    // The unlock of MU_ID 1 written into the journal and flagged; the slot
    // itself not yet cleared.
    for (size_t at = J_SLOTS; at < J_OWNERS + 160; at += 4) poke("MOXTCMLO", at, 0);
    poke("MOXTCMLO", JOURNAL, 1);
    auto r = zelnode({"check"});
    EXPECT_EQ(r.code, 0) << r.out;
    r = zelnode({"check", "--repair"});
    EXPECT_NE(r.out.find("change left half written finished"), std::string::npos) << r.out;
    EXPECT_EQ(segment("MOXTCMUS").i32(0), 0);
    EXPECT_EQ(segment("MOXTCMLO").i32(JOURNAL), 0);
    EXPECT_EQ(segment("MOXTCMLO").i32(8), 0);   // the holder went with the slot
    EXPECT_NE(owners.i32(8) | owners.i32(12), 0);
    EXPECT_EQ(zelnode({"check"}).code, 0);
}

// A free chain whose head names a live entry: queue used to hand that entry
// out again, overwrite the distribution queued in it and exit 0.
TEST_F(check_node, a_free_chain_naming_a_live_entry_is_refused_not_handed_out) {
    poke_tx(TX_POOL + 4, first_tx);
    const auto r = zelnode({"queue", "PARTNER1"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(tx().u16(tx_at(first_tx, 24)), first);
    EXPECT_EQ(tx().i32(tx_at(first_tx, TX_MUID)), muid_index);

    auto c = zelnode({"check"});
    EXPECT_EQ(c.code, 1) << c.out;
    EXPECT_NE(c.out.find("the free chain names entry " + std::to_string(first_tx) + ", which is in use"),
              std::string::npos)
        << c.out;
    // The refused queue left its control block behind: the repair queues it.
    c = zelnode({"check", "--repair"});
    EXPECT_EQ(c.code, 3) << c.out;
    EXPECT_NE(c.out.find("named by no transmission entry"), std::string::npos) << c.out;
    EXPECT_EQ(zelnode({"check"}).code, 0);
    EXPECT_EQ(queued().size(), 3u);
    EXPECT_EQ(queue(), 3);   // the pool's last entry
}

// A distribution that a send task took on under a MU_ID may be complete at
// the partner: the repair leaves it for the send engine rather than queue it
// to be sent again.
TEST_F(check_node, an_orphan_sent_under_a_mu_id_is_not_queued_again) {
    const uint16_t sent = add_control_block(7);
    auto r = zelnode({"check", "--repair"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("secure-list entry " + std::to_string(sent) + ", queued for PARTNER1, is named by no"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("took it on under MU_ID 7"), std::string::npos) << r.out;
    EXPECT_EQ(queued(), (std::map<uint16_t, int>{{first, 1}, {second, 1}}));
}

TEST_F(check_node, usage_and_a_consistent_node) {
    auto r = zelnode({"check", "--fix"});
    EXPECT_EQ(r.code, 2) << r.out;
    r = zelnode({"check", "--repair"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("is consistent"), std::string::npos) << r.out;
}

}  // namespace
