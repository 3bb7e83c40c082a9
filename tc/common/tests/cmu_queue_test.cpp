// Control-message-unit queues in the node's MOXTCCQS segment: order, reading
// once, release, removal, MU_ID links, a full pool, purge and the broken
// invariants that end the process.
#include <gtest/gtest.h>

#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace {

// Drives the write, read, release, remove and purge calls on the control-MU queues of a small node
// and checks the queue heads, entries and pool directly in the shared segment. A read only marks a
// unit as being sent and hands back its index, which a later release or remove needs. MU_ID
// entries from make_muid let the tests follow the link that a queue entry and a MU_ID hold to each
// other. The fatal cases reuse this fixture, damage the segment or pass a bad argument, and expect
// the process to end with a logged message.
struct cmu_queue_test : ::testing::Test {
    zeltest::temp_node node;
    tws* ws = nullptr;
    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));   // 16 queue entries
        ws = zeltest::attach_task(0, 0);
        ASSERT_NE(ws, nullptr);
    }
    void TearDown() override { zeltest::detach_task(ws); }
    std::string log() { return zeltest::read_file(node.path("log/node.log")); }

    tc_cmuq_head& head(uint16_t conn, uint16_t dir) { return ws->cmuq_seg->head[conn][dir]; }
    tc_pool_header& pool() { return ws->cmuq_seg->pool; }
    tc_cmuq_entry* entry(int32_t i) { return tc_cmuq_entry_at(ws->cmuq_seg, i); }

    // Without a muid argument the unit is queued with no MU_ID link.
    TC_EVENT write(uint16_t conn, uint16_t dir, const std::string& unit, int32_t muid = TC_NO_ENTRY) {
        return tu_cmuq_write(ws, conn, dir, ws->table_sema, 0, static_cast<uint16_t>(unit.size()),
                             reinterpret_cast<const uint8_t*>(unit.data()), muid);
    }
    // Reads the next unit: its text, or "<nothing>".
    std::string read(uint16_t conn, uint16_t dir, int32_t* index = nullptr) {
        uint8_t buf[TC_CMU_MAX];
        uint16_t len = 0;
        // No pool index is negative, so a caller that gets -7 back knows the read stored no index.
        int32_t i = -7;
        TC_EVENT rc = tu_cmuq_read(ws, conn, dir, ws->table_sema, &len, buf, &i);
        if (index) *index = i;
        if (rc == TC_NOTHING) return "<nothing>";
        EXPECT_EQ(rc, TC_STEP_DONE);
        return std::string(reinterpret_cast<char*>(buf), len);
    }
    // The units of a queue from head to tail, checking the back links.
    std::vector<std::string> units(uint16_t conn, uint16_t dir) {
        std::vector<std::string> out;
        int32_t prev = TC_NO_ENTRY;
        // Ends at the first negative link, so it relies on the chain being intact; a looping chain
        // would never end here.
        for (int32_t i = head(conn, dir).first; i >= 0; i = entry(i)->next) {
            EXPECT_EQ(entry(i)->prev, prev);
            out.emplace_back(reinterpret_cast<char*>(entry(i)->cmu), entry(i)->length);
            prev = i;
        }
        // prev is now the last entry visited, or TC_NO_ENTRY for an empty queue, so the tail is
        // checked in both cases.
        EXPECT_EQ(head(conn, dir).last, prev);
        return out;
    }
    // A MU_ID entry of the registry's pool, as the registry would hold it.
    int32_t make_muid(int32_t mu_id) {
        // Takes the entry straight from the pool without putting it in a registry chain, which is
        // enough for the queue calls that only follow its index.
        int32_t i = tc_pool_take(ws, ws->muid_seg->pool, tc_muid_at, "test", "test");
        EXPECT_GE(i, 0);
        tc_muid_entry* m = tc_muid_entry_at(ws->muid_seg, i);
        m->mu_id = mu_id;
        m->state = static_cast<uint16_t>(MUID_STATE::IN_TRANSIT);
        m->next = m->prev = m->timer_next = m->timer_prev = TC_NO_ENTRY;
        // The link must start empty, because a write for a MU_ID that already has a queued unit
        // takes the link over from that unit.
        m->tx_index = m->cmuq_index = TC_NO_ENTRY;
        m->timer_start = 0;
        return i;
    }
    tc_muid_entry* muid(int32_t i) { return tc_muid_entry_at(ws->muid_seg, i); }
};

// Follows count and unread apart: reading lowers only unread, releasing raises it again, and
// removing lowers count. After two writes both are 2; two reads bring unread to 0 while count
// stays 2.
TEST_F(cmu_queue_test, units_are_read_once_in_order_released_to_be_sent_again_and_removed) {
    ASSERT_EQ(write(0, 0, "first"), TC_STEP_DONE);
    ASSERT_EQ(write(0, 0, "second"), TC_STEP_DONE);
    EXPECT_EQ(head(0, 0).count, 2);
    EXPECT_EQ(head(0, 0).unread, 2);

    int32_t first = -1, second = -1;
    EXPECT_EQ(read(0, 0, &first), "first");
    EXPECT_EQ(head(0, 0).unread, 1);
    EXPECT_EQ(read(0, 0, &second), "second");
    EXPECT_EQ(read(0, 0), "<nothing>");   // both being sent
    EXPECT_EQ(head(0, 0).count, 2);       // reading leaves them queued

    // A failed send: the first is sent again at the next turn, before anything queued after it.
    ASSERT_EQ(tu_cmuq_release(ws, 0, 0, ws->table_sema, first), TC_STEP_DONE);
    ASSERT_EQ(write(0, 0, "third"), TC_STEP_DONE);
    int32_t again = -1;
    // "second" is still being sent and is passed over, so the released unit comes first and
    // "third" after it.
    EXPECT_EQ(read(0, 0, &again), "first");
    EXPECT_EQ(again, first);
    EXPECT_EQ(read(0, 0), "third");

    ASSERT_EQ(tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, first), TC_STEP_DONE);
    EXPECT_EQ(units(0, 0), (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(entry(first)->in_use, 0);
    EXPECT_EQ(pool().free_tail, first);   // given back at the tail
    ASSERT_EQ(tu_cmuq_release(ws, 0, 0, ws->table_sema, second), TC_STEP_DONE);
    ASSERT_EQ(tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, second), TC_STEP_DONE);   // unread: unread count drops
    // Only "third" is left: it was read, so it counts as queued but not as unread, and it holds
    // the one pool entry in use.
    EXPECT_EQ(head(0, 0).count, 1);
    EXPECT_EQ(head(0, 0).unread, 0);
    EXPECT_EQ(pool().pool_used, 1);
}

TEST_F(cmu_queue_test, every_connection_and_direction_has_its_own_queue) {
    ASSERT_EQ(write(0, 0, "c0 send"), TC_STEP_DONE);
    ASSERT_EQ(write(0, 1, "c0 receive"), TC_STEP_DONE);
    ASSERT_EQ(write(1, 0, "c1 send"), TC_STEP_DONE);
    // 799 is the last valid connection, as the table has 800; the fatal cases try 800.
    ASSERT_EQ(write(799, 1, "c799 receive"), TC_STEP_DONE);
    EXPECT_EQ(read(0, 1), "c0 receive");
    EXPECT_EQ(read(0, 1), "<nothing>");
    EXPECT_EQ(read(1, 0), "c1 send");
    EXPECT_EQ(read(0, 0), "c0 send");
    EXPECT_EQ(read(799, 1), "c799 receive");
    EXPECT_EQ(read(1, 1), "<nothing>");
    // The four reads gave nothing back: entries return to the common pool on removal, not on
    // reading.
    EXPECT_EQ(pool().pool_used, 4);
}

TEST_F(cmu_queue_test, reading_an_empty_queue_changes_nothing) {
    // Copies of the head and the pool header are compared byte for byte afterwards, so a change to
    // any field would show.
    tc_cmuq_head before = head(0, 0);
    tc_pool_header pool_before = pool();
    EXPECT_EQ(read(0, 0), "<nothing>");
    EXPECT_EQ(std::memcmp(&before, &head(0, 0), sizeof before), 0);
    EXPECT_EQ(std::memcmp(&pool_before, &pool(), sizeof pool_before), 0);
}

TEST_F(cmu_queue_test, a_unit_of_100_bytes_is_queued_whole) {
    std::string unit(100, '\0');
    // The bytes start with a zero and wrap past 255 (i = 37 gives 259, stored as 3), so a copy
    // that stopped at a zero byte or altered high values would fail. 100 is the longest unit
    // accepted.
    for (int i = 0; i < 100; ++i) unit[i] = static_cast<char>(i * 7);
    ASSERT_EQ(write(0, 0, unit), TC_STEP_DONE);
    EXPECT_EQ(read(0, 0), unit);
}

TEST_F(cmu_queue_test, a_full_pool_logs_40486_and_changes_nothing) {
    // Eight units go to each of two connections, which shows that the limit of 16 belongs to the
    // shared pool and not to one queue.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(write(i % 2, 0, "unit " + std::to_string(i)), TC_STEP_DONE);
    tc_pool_header pool_before = pool();
    tc_cmuq_head head_before = head(0, 0);
    EXPECT_EQ(write(0, 0, "one too many"), TC_STEP_FAILED);
    // The failed write must leave no trace: neither a half-linked entry nor a raised count.
    EXPECT_EQ(std::memcmp(&pool_before, &pool(), sizeof pool_before), 0);
    EXPECT_EQ(std::memcmp(&head_before, &head(0, 0), sizeof head_before), 0);
    EXPECT_EQ(pool().pool_used, 16);
    EXPECT_EQ(pool().free_head, TC_NO_ENTRY);
    EXPECT_EQ(pool().free_tail, TC_NO_ENTRY);
    EXPECT_NE(log().find("] 40486 "), std::string::npos) << log();
    EXPECT_NE(log().find("connection CONN0 direction 0"), std::string::npos) << log();

    // One removal makes room again.
    int32_t i = -1;
    // Only the index matters here; it belongs to "unit 0", the oldest unit of connection 0.
    read(0, 0, &i);
    ASSERT_EQ(tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, i), TC_STEP_DONE);
    // The entry given back is the only free one, so it is head and tail of the free list at once.
    EXPECT_EQ(pool().free_head, i);
    EXPECT_EQ(pool().free_tail, i);
    EXPECT_EQ(write(0, 0, "fits again"), TC_STEP_DONE);
}

// A MU_ID points to at most one queued unit, the newest, and that unit points back to it.
TEST_F(cmu_queue_test, a_newer_unit_for_the_same_mu_id_takes_over_its_link) {
    int32_t m = make_muid(5);
    ASSERT_EQ(write(0, 0, "CQMU 1", m), TC_STEP_DONE);
    int32_t first = muid(m)->cmuq_index;
    ASSERT_GE(first, 0);
    EXPECT_EQ(entry(first)->muid_index, m);

    ASSERT_EQ(write(0, 0, "CQMU 2", m), TC_STEP_DONE);
    int32_t second = muid(m)->cmuq_index;
    EXPECT_NE(second, first);
    EXPECT_EQ(entry(second)->muid_index, m);
    EXPECT_EQ(entry(first)->muid_index, TC_NO_ENTRY);   // stays queued without a link

    ASSERT_EQ(tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, first), TC_STEP_DONE);
    // Removing the older unit must not clear the link, which now belongs to the second one.
    EXPECT_EQ(muid(m)->cmuq_index, second);
    ASSERT_EQ(tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, second), TC_STEP_DONE);
    EXPECT_EQ(muid(m)->cmuq_index, TC_NO_ENTRY);
    EXPECT_EQ(muid(m)->timer_start, 0u);   // no timer ran: none is started
}

TEST_F(cmu_queue_test, removing_a_linked_unit_restarts_a_running_mu_id_timer) {
    int32_t a = make_muid(1), b = make_muid(2);
    tu_muid_timer(ws, 0, 0, a);
    tu_muid_timer(ws, 0, 0, b);
    // Sets the start far into the past, so that a restart is visible in the value as well as in
    // the list order, which is a, b before the removal.
    muid(a)->timer_start = 1000;   // started long ago
    ASSERT_EQ(write(0, 0, "PRMU", a), TC_STEP_DONE);
    ASSERT_EQ(tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, muid(a)->cmuq_index), TC_STEP_DONE);
    // The 5 seconds allow for time passing between the removal and this check.
    EXPECT_GE(muid(a)->timer_start, static_cast<uint32_t>(time(nullptr)) - 5);
    const tc_muid_registry& reg = ws->muid_seg->registry[0][0];
    EXPECT_EQ(reg.timer_head, b);   // moved to the end of the timer list
    EXPECT_EQ(reg.timer_tail, a);
}

TEST_F(cmu_queue_test, a_unit_without_mu_id_in_an_entry_that_served_one_leaves_mu_ids_alone) {
    // Fill all but one entry, so that the entry given back is the next taken.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(write(1, 0, "filler"), TC_STEP_DONE);
    // This unit takes the sixteenth and last entry, so after its removal the next write can only
    // get the same entry.
    int32_t m = make_muid(9);
    ASSERT_EQ(write(0, 0, "SEMU", m), TC_STEP_DONE);
    int32_t used = muid(m)->cmuq_index;
    ASSERT_EQ(tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, used), TC_STEP_DONE);

    ASSERT_EQ(write(0, 0, "RRMU"), TC_STEP_DONE);
    ASSERT_EQ(head(0, 0).first, used);
    EXPECT_EQ(entry(used)->muid_index, TC_NO_ENTRY);
    // If the reused entry still carried its former MU_ID, the removal below would find and touch
    // m; this planted value and the snapshot would reveal it.
    muid(m)->cmuq_index = 3;   // something else's link: must survive
    std::vector<tc_muid_entry> before(tc_muid_entry_at(ws->muid_seg, 0), tc_muid_entry_at(ws->muid_seg, 64));
    ASSERT_EQ(tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, used), TC_STEP_DONE);
    EXPECT_EQ(std::memcmp(before.data(), tc_muid_entry_at(ws->muid_seg, 0), before.size() * sizeof(tc_muid_entry)), 0);
}

TEST_F(cmu_queue_test, purge_empties_the_queue_with_units_being_sent) {
    int32_t m = make_muid(3);
    ASSERT_EQ(write(0, 0, "one", m), TC_STEP_DONE);
    ASSERT_EQ(write(0, 0, "two"), TC_STEP_DONE);
    ASSERT_EQ(write(0, 0, "three"), TC_STEP_DONE);
    ASSERT_EQ(write(0, 1, "other direction"), TC_STEP_DONE);
    // Leaves "one" marked as being sent, so the purge meets a taken, linked unit as well as two
    // unread ones.
    EXPECT_EQ(read(0, 0), "one");
    ASSERT_EQ(tu_cmuq_purge(ws, 0, 0, ws->table_sema), TC_STEP_DONE);
    EXPECT_EQ(head(0, 0).first, TC_NO_ENTRY);
    EXPECT_EQ(head(0, 0).last, TC_NO_ENTRY);
    EXPECT_EQ(head(0, 0).count, 0);
    EXPECT_EQ(head(0, 0).unread, 0);
    // Three of the four entries went back; the one still used is the other direction's unit.
    EXPECT_EQ(pool().pool_used, 1);
    EXPECT_EQ(muid(m)->cmuq_index, TC_NO_ENTRY);
    EXPECT_EQ(read(0, 1), "other direction");
    EXPECT_EQ(tu_cmuq_purge(ws, 0, 0, ws->table_sema), TC_STEP_DONE);   // an empty queue too
}

// Broken invariants end the process as a fatal internal error (35845 with
// the function and the module), whatever the shared segment holds.
struct fatal_case {
    const char* name;
    // The function that message 35845 must name, which is where the broken invariant is noticed.
    const char* function;
    // Takes the fixture as a parameter because a plain function pointer can hold only a lambda
    // without captures.
    void (*run)(cmu_queue_test& t);
};

// In each row the last call is the one expected to end the process; the calls before it only
// prepare the state.
const fatal_case kFatalCases[] = {
    {"unit_of_101_bytes", "tu_cmuq_write",
     [](cmu_queue_test& t) { t.write(0, 0, std::string(101, 'x')); }},
    {"release_of_an_unread_unit", "tu_cmuq_release",
     [](cmu_queue_test& t) {
         // The unit is written but never read, so it is not being sent and there is nothing to
         // release.
         t.write(0, 0, "unit");
         tu_cmuq_release(t.ws, 0, 0, t.ws->table_sema, t.head(0, 0).first);
     }},
    {"release_of_a_negative_index", "tu_cmuq_release",
     [](cmu_queue_test& t) { tu_cmuq_release(t.ws, 0, 0, t.ws->table_sema, -1); }},
    {"removal_of_a_negative_index", "tu_cmuq_remove",
     [](cmu_queue_test& t) { tu_cmuq_remove(t.ws, 0, 0, t.ws->table_sema, 0, -1); }},
    {"removal_of_a_free_entry", "tu_cmuq_remove",
     [](cmu_queue_test& t) { tu_cmuq_remove(t.ws, 0, 0, t.ws->table_sema, 0, 4); }},
    {"removal_of_another_queues_unit", "tu_cmuq_remove",
     [](cmu_queue_test& t) {
         // The index is valid and in use, but its unit hangs in connection 1's queue while the
         // removal names connection 0.
         t.write(1, 0, "unit");
         tu_cmuq_remove(t.ws, 0, 0, t.ws->table_sema, 0, t.head(1, 0).first);
     }},
    {"unread_count_without_an_unread_unit", "tu_cmuq_read",
     [](cmu_queue_test& t) {
         t.write(0, 0, "unit");
         t.read(0, 0);
         // The only unit is already being sent, so the head now promises an unread unit that a
         // walk of the chain cannot find.
         t.head(0, 0).unread = 1;
         t.read(0, 0);
     }},
    {"queue_head_outside_the_pool", "tu_cmuq_read",
     [](cmu_queue_test& t) {
         // 5000 lies far outside the 16 entries; unread is set as well so that the queue claims to
         // have something to read.
         t.head(0, 0).first = 5000;
         t.head(0, 0).unread = 1;
         t.read(0, 0);
     }},
    {"stored_length_above_100", "tu_cmuq_read",
     [](cmu_queue_test& t) {
         t.write(0, 0, "unit");
         // A write refuses more than 100 bytes, so the length has to be damaged directly in the
         // entry.
         t.entry(t.head(0, 0).first)->length = 200;
         t.read(0, 0);
     }},
    {"chain_that_loops", "tu_cmuq_read",
     [](cmu_queue_test& t) {
         t.write(0, 0, "a");
         t.write(0, 0, "b");
         t.read(0, 0);
         t.read(0, 0);
         // The tail now leads back to the first unit. Both are being sent, so a search for the
         // claimed unread unit would circle through them forever unless the walk is bounded.
         t.entry(t.head(0, 0).last)->next = t.head(0, 0).first;
         t.head(0, 0).unread = 1;
         t.read(0, 0);
     }},
    {"connection_outside_the_table", "tu_cmuq_write",
     [](cmu_queue_test& t) { t.write(800, 0, "unit"); }},
    {"mu_id_link_not_pointing_back", "tu_cmuq_remove",
     [](cmu_queue_test& t) {
         int32_t m = t.make_muid(1);
         t.write(0, 0, "unit", m);
         // The entry still names m but m names entry 7, so the two halves of the link disagree.
         t.muid(m)->cmuq_index = 7;
         tu_cmuq_remove(t.ws, 0, 0, t.ws->table_sema, 0, t.head(0, 0).first);
     }},
};

struct cmu_queue_fatal : cmu_queue_test, ::testing::WithParamInterface<fatal_case> {};

TEST_P(cmu_queue_fatal, ends_the_process_with_35845) {
    const fatal_case& c = GetParam();
    // The case runs in a child process, and this process goes on to check what it left behind.
    // tu_fatal exits with code 0, like a normal end, so the log checks below are what tell the two
    // apart.
    EXPECT_EXIT(c.run(*this), ::testing::ExitedWithCode(0), "");
    std::string text = log();
    EXPECT_NE(text.find("] 35845 "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("function ") + c.function + ", module moxtucmn"), std::string::npos) << text;
    // The control block is shared with the child, so a flag set there would show here; a fatal
    // error ends only its own process and must not shut down the other tasks.
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
}

// GoogleTest needs parameter names that are unique and made of letters, digits and underscores,
// which the names in the table must keep to.
INSTANTIATE_TEST_SUITE_P(broken_invariants, cmu_queue_fatal, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<fatal_case>& info) { return std::string(info.param.name); });

}  // namespace
