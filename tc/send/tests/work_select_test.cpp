// The work selection over the shared state of a real node: distributions
// queued by zelnode queue at their priorities, some of them turned into
// resumes and resends through the registry as the engine turns them, the
// connection's hold raised, its conversations counted, and MU_IDs locked by
// another live task.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "tc/common/moxtucm2_txlist.h"
#include "tc/send/moxtsdmu.h"
#include "tc/send/moxtuhld.h"
#include "tc/send/tests/send_node.h"

namespace {

enum class kind { NEW, NOT_READY, RESUME, RESEND };

struct entry_def {
    kind k;
    const char* priority;   // as zelnode queue takes it
};

struct select_case {
    const char* name;
    uint16_t hold;
    uint16_t conversations;
    std::vector<entry_def> entries;   // queued in this order
    int locked_by_other;              // entry whose MU_ID another task holds, -1 none
    bool holder_ended;                // that task was killed before the selection
    TC_EVENT expected;
    int taken;                        // entry taken, -1 none
};

const select_case kCases[] = {
    {"nothing ready", 0, 1, {{kind::NOT_READY, "F0"}, {kind::NOT_READY, "08"}}, -1, false, TC_NOTHING, -1},
    {"new work", 0, 1, {{kind::NOT_READY, "F0"}, {kind::NEW, "F0"}}, -1, false, TC_WORK_NEW, 1},
    {"highest priority first", 0, 1, {{kind::NEW, "08"}, {kind::NEW, "D0"}}, -1, false, TC_WORK_NEW, 1},
    {"hold 1 passes new work over", 1, 1, {{kind::NEW, "F0"}}, -1, false, TC_NOTHING, -1},
    {"hold 1 still resumes", 1, 2, {{kind::NEW, "F0"}, {kind::RESUME, "08"}}, -1, false, TC_WORK_RESTART, 1},
    {"hold 1 still resends", 1, 2, {{kind::NEW, "F0"}, {kind::RESEND, "08"}}, -1, false, TC_WORK_RESEND, 1},
    {"hold 2 takes nothing", 2, 4, {{kind::NEW, "F0"}, {kind::RESUME, "F0"}, {kind::RESEND, "F0"}}, -1, false,
     TC_NOTHING, -1},
    {"hold 3 takes nothing", 3, 4, {{kind::NEW, "F0"}, {kind::RESUME, "F0"}, {kind::RESEND, "F0"}}, -1, false,
     TC_NOTHING, -1},
    {"resend", 0, 1, {{kind::RESEND, "80"}}, -1, false, TC_WORK_RESEND, 0},
    {"one conversation, one active: new passed over, resume taken", 0, 1, {{kind::NEW, "F0"}, {kind::RESUME, "60"}},
     -1, false, TC_WORK_RESTART, 1},
    {"two conversations, one active: new taken", 0, 2, {{kind::NEW, "F0"}, {kind::RESUME, "60"}}, -1, false,
     TC_WORK_NEW, 0},
    {"no conversation counted: no new work", 0, 0, {{kind::NEW, "F0"}}, -1, false, TC_NOTHING, -1},
    {"resume locked by another task: next entry of the slot", 0, 2, {{kind::RESUME, "80"}, {kind::NEW, "80"}}, 0, false,
     TC_WORK_NEW, 1},
    {"resend locked by another task: nothing", 0, 1, {{kind::RESEND, "80"}}, 0, false, TC_NOTHING, -1},
    {"resume locked by a task that was killed: taken over", 0, 1, {{kind::RESUME, "80"}}, 0, true, TC_WORK_RESTART, 0},
};

struct made_entry {
    uint16_t sl_id;
    int32_t tx;
    int32_t mu_id;   // 0 none
};

struct work_select_test : sendtest::send_node, ::testing::WithParamInterface<select_case> {
    // Takes the entry as a send task would, so that it is not ready.
    void take(int32_t i) {
        tc_sema_take(t, t->table_sema, "test", "test");
        tc_tx_entry* e = tc_tx_entry_at(t->txlist, i);
        e->taken = 1;
        e->ready_state = 0;
        --t->txlist->conn[0].prty[e->prty_slot].ready_count;
        tc_sema_give(t, t->table_sema, "test", "test");
    }

    made_entry make(const entry_def& d) {
        made_entry m{queue({"--priority", d.priority}), TC_NO_ENTRY, 0};
        m.tx = tx_of(m.sl_id);
        EXPECT_GE(m.tx, 0);
        if (d.k == kind::NEW) return m;
        take(m.tx);
        if (d.k != kind::NOT_READY) {
            uint8_t key[8] = {};
            int32_t index = TC_NO_ENTRY;
            EXPECT_EQ(tu_muid_assign(t, 0, 0, t->table_sema, m.tx, m.sl_id, key, &m.mu_id, &index), 0);
            tc_muid_entry image{};
            image.state = sendtest::state(d.k == kind::RESUME ? MUID_STATE::SUSPENDED : MUID_STATE::TRANSFER_PENDING);
            tu_muid_update(t, 0, 0, t->table_sema, m.mu_id, index, MUID_UPD_STATE, &image);
            if (d.k == kind::RESEND) tu_tx_resend(t, 0, t->table_sema, m.tx);
            tu_muid_unlock(t, 0, 0, t->table_sema, m.mu_id);
        }
        tu_tx_release(t, 0, t->table_sema, m.tx);
        return m;
    }

    // What the selection may change: the connection's lists, the pool's
    // entries and the connection's lock slots.
    std::vector<uint8_t> snapshot() const {
        std::vector<uint8_t> b;
        auto add = [&b](const void* p, size_t n) {
            const auto* c = static_cast<const uint8_t*>(p);
            b.insert(b.end(), c, c + n);
        };
        add(&t->txlist->conn[0], sizeof t->txlist->conn[0]);
        add(tc_tx_entry_at(t->txlist, 0), sizeof(tc_tx_entry) * t->txlist->pool.pool_max);
        add(t->muid_seg->lock_table.slot[0][0], sizeof t->muid_seg->lock_table.slot[0][0]);
        return b;
    }
    bool locked_here(int32_t mu_id) const {
        for (int32_t s : t->muid_seg->lock_table.slot[0][0])
            if (s == mu_id) return true;
        return false;
    }
};

TEST_P(work_select_test, takes_the_right_entry) {
    const select_case& c = GetParam();
    std::vector<made_entry> made;
    for (const entry_def& d : c.entries) made.push_back(make(d));
    std::unique_ptr<tcptest::process> holder;
    if (c.locked_by_other >= 0) {
        const std::string mu = std::to_string(made[c.locked_by_other].mu_id);
        holder = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("muid_task"), "lock", "0", "0", mu, "60000"},
            tcptest::process::options{node.dir(), {}, ""});
        ASSERT_FALSE(holder->wait_line("locked", 10000).empty()) << holder->output();
        if (c.holder_ended) holder.reset();   // SIGKILL: the lock stays in the table, its holder gone
    }
    if (c.hold) tu_hold_tx(t, 0, c.hold);
    set_conversations(c.conversations);
    const std::vector<uint8_t> before = snapshot();
    std::vector<uint16_t> ready_before;
    for (const made_entry& m : made) ready_before.push_back(tx(m.tx)->ready_state);

    EXPECT_EQ(ts_get_work_dist(ws), c.expected);

    if (c.taken < 0) {
        EXPECT_TRUE(snapshot() == before) << "nothing taken, yet something changed";
        // The send turn finds no work either, and leaves the task's own
        // fields as they were.
        const int32_t tx_index = t->tx_index, mu_id = t->mu_id;
        const uint16_t sl_id = t->cur_sl_id, sl_len = t->sl_entry_len;
        EXPECT_EQ(ts_send_dist(ws, TC_START), TC_NO_WORK);
        EXPECT_TRUE(snapshot() == before) << "no work, yet something changed";
        EXPECT_EQ(t->tx_index, tx_index);
        EXPECT_EQ(t->mu_id, mu_id);
        EXPECT_EQ(t->cur_sl_id, sl_id);
        EXPECT_EQ(t->sl_entry_len, sl_len);
        return;
    }
    const made_entry& m = made[c.taken];
    const tc_tx_entry* e = tx(m.tx);
    EXPECT_EQ(t->tx_index, m.tx);
    EXPECT_EQ(t->cur_sl_id, m.sl_id);
    EXPECT_EQ(t->sl_entry_len, 0);
    EXPECT_EQ(ws->ts.tx_priority_slot, e->prty_slot);
    EXPECT_EQ(e->taken, 1);
    EXPECT_EQ(e->ready_state, 0);
    EXPECT_EQ(e->attempts, c.expected == TC_WORK_NEW ? 1 : 0);
    if (m.mu_id) {
        EXPECT_TRUE(locked_here(m.mu_id));   // kept for the send
    }
    // Every other entry is as it was.
    for (size_t k = 0; k < made.size(); ++k)
        if (static_cast<int>(k) != c.taken) {
            EXPECT_EQ(tx(made[k].tx)->ready_state, ready_before[k]) << k;
        }
}

INSTANTIATE_TEST_SUITE_P(cases, work_select_test, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<select_case>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A new distribution that fails and is taken again counts its attempts.
struct attempts_test : sendtest::send_node {};

TEST_F(attempts_test, new_entry_counts_its_attempts) {
    const uint16_t id = queue({});
    const int32_t i = tx_of(id);
    set_conversations(1);
    for (uint16_t attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_EQ(ts_get_work_dist(ws), TC_WORK_NEW);
        EXPECT_EQ(tx(i)->attempts, attempt);
        // Given back as new, as a failure before the MU_ID was assigned would.
        tc_sema_take(t, t->table_sema, "test", "test");
        tc_tx_entry_at(t->txlist, i)->taken = 0;
        tc_tx_entry_at(t->txlist, i)->ready_state = 1;
        ++t->txlist->conn[0].prty[tx(i)->prty_slot].ready_count;
        tc_sema_give(t, t->table_sema, "test", "test");
    }
}

}  // namespace
