// Transmission lists in the node's MOXTCTXS segment: the priority table,
// adding to the priority queues, release, resend, removal, a full pool and
// the broken invariants that end the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tests/support/node_fixture.h"

namespace {

// Fixture that gives each test a fresh node and one task workspace attached for direction 0 and
// connection 0. The helpers reach straight into the mapped segments, so a test can compare what
// the services did with the raw lists, counters and links.
struct tx_list_test : ::testing::Test {
    zeltest::temp_node node;
    tws* ws = nullptr;
    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));   // 64 transmission entries
        ws = zeltest::attach_task(0, 0);
        ASSERT_NE(ws, nullptr);
    }
    // googletest calls TearDown also after SetUp stopped at a failed ASSERT, so ws can still be
    // null here.
    void TearDown() override { zeltest::detach_task(ws); }
    std::string log() { return zeltest::read_file(node.path("log/node.log")); }

    // Returns a reference into the segment, so a later read shows what a service has changed
    // since. A before-and-after comparison needs a copy.
    tc_tx_prty_queue& queue(uint16_t conn, uint16_t slot) { return ws->txlist->conn[conn].prty[slot]; }
    tc_tx_entry* entry(int32_t i) { return tc_tx_entry_at(ws->txlist, i); }
    tc_pool_header& pool() { return ws->txlist->pool; }

    // Adds an entry and returns its index (the new tail of its queue).
    int32_t add(uint16_t conn, uint8_t priority, uint16_t sl_id) {
        // tu_tx_add returns a status and no index, so the new entry is found as the tail of its
        // queue. The status is 0 for a full pool too, and then the tail would be an older entry,
        // so call this only while the pool has room.
        EXPECT_EQ(tu_tx_add(ws, conn, ws->table_sema, priority, sl_id), 0);
        return queue(conn, tu_prty_idx(ws, priority)).last;
    }
    // The secure-list ids of a queue from head to tail, checking the back links.
    std::vector<uint16_t> ids(uint16_t conn, uint16_t slot) {
        std::vector<uint16_t> out;
        int32_t prev = TC_NO_ENTRY;
        // A negative index ends the chain. prev trails one entry behind i, starting at TC_NO_ENTRY
        // because a head has no predecessor.
        for (int32_t i = queue(conn, slot).first; i >= 0; i = entry(i)->next) {
            EXPECT_EQ(entry(i)->prev, prev);
            out.push_back(entry(i)->sl_entry_id);
            prev = i;
        }
        // After the walk prev is the last entry visited, so this ties the tail to the forward
        // chain. For an empty queue it is still TC_NO_ENTRY, and last must be that too.
        EXPECT_EQ(queue(conn, slot).last, prev);
        return out;
    }
    // What the work selection does when it takes an entry.
    void take(uint16_t conn, int32_t i) {
        entry(i)->taken = 1;
        // The count must drop before ready_state is cleared, since the test for a ready entry
        // reads that field. An entry that was not ready was not counted, so the count stays. conn
        // must be the entry's own connection, or another queue's count changes.
        if (entry(i)->ready_state != 0) --queue(conn, entry(i)->prty_slot).ready_count;
        entry(i)->ready_state = 0;
        ++entry(i)->attempts;
    }
    // A MU_ID entry linked both ways to transmission entry `tx`.
    int32_t link_muid(int32_t tx, int32_t mu_id) {
        int32_t m = tc_pool_take(ws, ws->muid_seg->pool, tc_muid_at, "test", "test");
        EXPECT_GE(m, 0);
        tc_muid_entry* e = tc_muid_entry_at(ws->muid_seg, m);
        e->mu_id = mu_id;
        e->state = static_cast<uint16_t>(MUID_STATE::IN_TRANSIT);
        // Index 0 is a valid entry, so unused links must be set to TC_NO_ENTRY explicitly. The
        // entry is not put on a registry's list; it can be reached only through the transmission
        // entry's muid_index.
        e->next = e->prev = e->timer_next = e->timer_prev = e->cmuq_index = TC_NO_ENTRY;
        e->timer_start = 0;
        // The link needs both directions: tu_tx_resend ends the process when the MU_ID entry does
        // not point back at the transmission entry.
        e->tx_index = tx;
        entry(tx)->muid_index = m;
        return m;
    }
    tc_muid_entry* muid(int32_t i) { return tc_muid_entry_at(ws->muid_seg, i); }
};

TEST_F(tx_list_test, priority_bytes_map_to_their_slots) {
    const uint8_t table[] = {0xF0, 0xD0, 0x80, 0x78, 0x70, 0x68, 0x60, 0x58, 0x50,
                             0x48, 0x40, 0x38, 0x30, 0x28, 0x20, 0x18, 0x10, 0x08};
    // A slot is the position of its byte in the table. From 0x80 at slot 2 the bytes fall by 8 per
    // slot, so 0x40 is 8 steps further at slot 10 and 0x08 is 15 steps further at slot 17.
    for (uint16_t slot = 0; slot < 18; ++slot) EXPECT_EQ(tu_prty_idx(ws, table[slot]), slot);
    EXPECT_EQ(tu_prty_idx(ws, 0xF0), 0);
    EXPECT_EQ(tu_prty_idx(ws, 0x80), 2);
    EXPECT_EQ(tu_prty_idx(ws, 0x08), 17);
}

TEST_F(tx_list_test, new_entries_join_the_tail_of_their_priority_queue_ready) {
    int32_t first = add(0, 0xF0, 11);
    add(0, 0x80, 21);
    add(0, 0xF0, 12);
    add(0, 0x08, 31);
    add(0, 0xF0, 13);
    add(0, 0x80, 22);
    add(1, 0xF0, 41);

    EXPECT_EQ(ids(0, 0), (std::vector<uint16_t>{11, 12, 13}));
    EXPECT_EQ(ids(0, 2), (std::vector<uint16_t>{21, 22}));
    EXPECT_EQ(ids(0, 17), (std::vector<uint16_t>{31}));
    EXPECT_EQ(ids(1, 0), (std::vector<uint16_t>{41}));
    // These are neighbours of the slots in use (0, 2 and 17), so a mapping that is off by one
    // would show up here.
    for (uint16_t slot : {1, 3, 16}) EXPECT_EQ(queue(0, slot).first, TC_NO_ENTRY);
    struct { uint16_t conn, slot, count; } counts[] = {{0, 0, 3}, {0, 2, 2}, {0, 17, 1}, {1, 0, 1}, {0, 1, 0}};
    for (auto c : counts) {
        EXPECT_EQ(queue(c.conn, c.slot).count, c.count);
        // No entry has been taken yet, so each queue has as many ready entries as entries.
        EXPECT_EQ(queue(c.conn, c.slot).ready_count, c.count);
    }
    // Both connections draw on one pool: 3 + 2 + 1 entries for connection 0 and 1 for connection
    // 1.
    EXPECT_EQ(pool().pool_used, 7);

    const tc_tx_entry& e = *entry(first);
    EXPECT_EQ(e.in_use, 1);
    EXPECT_EQ(e.taken, 0);
    EXPECT_EQ(e.conn, 0);
    EXPECT_EQ(e.prty_slot, 0);
    EXPECT_EQ(e.sl_entry_id, 11);
    EXPECT_EQ(e.ready_state, static_cast<uint16_t>(TX_READY_STATE::NEW));
    EXPECT_EQ(e.attempts, 0);
    EXPECT_EQ(e.timer_start, 0u);
    EXPECT_EQ(e.timer_next, TC_NO_ENTRY);
    EXPECT_EQ(e.timer_prev, TC_NO_ENTRY);
    EXPECT_EQ(e.muid_index, TC_NO_ENTRY);
}

TEST_F(tx_list_test, removal_unlinks_the_entry_and_gives_it_back_to_the_pool) {
    int32_t a = add(0, 0x40, 1);
    int32_t b = add(0, 0x40, 2);
    int32_t c = add(0, 0x40, 3);
    uint16_t slot = tu_prty_idx(ws, 0x40);

    // The argument before the index tells the service whether the caller already holds the
    // semaphore: 0 here, 1 in the last removal below.
    ASSERT_EQ(tu_tx_remove(ws, 0, ws->table_sema, 0, a), 0);   // the head of three
    EXPECT_EQ(queue(0, slot).first, b);
    EXPECT_EQ(entry(b)->prev, TC_NO_ENTRY);
    EXPECT_EQ(ids(0, slot), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(entry(a)->in_use, 0);
    // A freed entry goes to the tail of the free chain, so nothing follows it and free_tail names
    // it. The entries that were free before stay ahead of it.
    EXPECT_EQ(entry(a)->next_free, TC_NO_ENTRY);
    EXPECT_EQ(pool().free_tail, a);
    EXPECT_EQ(pool().pool_used, 2);

    ASSERT_EQ(tu_tx_remove(ws, 0, ws->table_sema, 0, c), 0);   // the tail
    EXPECT_EQ(ids(0, slot), (std::vector<uint16_t>{2}));

    // With the semaphore held by the caller.
    ASSERT_EQ(co_req_sema4(ws, ws->table_sema, 0), 0);
    ASSERT_EQ(tu_tx_remove(ws, 0, ws->table_sema, 1, b), 0);   // the only one
    ASSERT_EQ(co_clear_sema4(ws, ws->table_sema), 0);
    EXPECT_EQ(queue(0, slot).first, TC_NO_ENTRY);
    EXPECT_EQ(queue(0, slot).last, TC_NO_ENTRY);
    EXPECT_EQ(queue(0, slot).count, 0);
    EXPECT_EQ(queue(0, slot).ready_count, 0);
    EXPECT_EQ(pool().pool_used, 0);
}

TEST_F(tx_list_test, removal_lowers_the_ready_count_only_for_a_ready_entry) {
    int32_t taken = add(0, 0xF0, 1);
    int32_t ready = add(0, 0xF0, 2);
    add(0, 0xF0, 3);
    // Three ready entries become two ready and one taken, while the queue still holds three.
    // Removing the taken one then lowers count to 2 and leaves ready_count at 2; removing a ready
    // one lowers both to 1.
    take(0, taken);
    EXPECT_EQ(queue(0, 0).ready_count, 2);
    ASSERT_EQ(tu_tx_remove(ws, 0, ws->table_sema, 0, taken), 0);
    EXPECT_EQ(queue(0, 0).count, 2);
    EXPECT_EQ(queue(0, 0).ready_count, 2);
    ASSERT_EQ(tu_tx_remove(ws, 0, ws->table_sema, 0, ready), 0);
    EXPECT_EQ(queue(0, 0).count, 1);
    EXPECT_EQ(queue(0, 0).ready_count, 1);
}

TEST_F(tx_list_test, removal_stops_the_timer_and_clears_the_mu_id_link) {
    int32_t other = add(0, 0xF0, 1);
    int32_t i = add(0, 0xF0, 2);
    take(0, i);
    int32_t m = link_muid(i, 7);
    // The timer of the other entry starts first, so the list runs other, i. Removing i must unlink
    // its tail and leave other as both head and tail.
    tu_tx_timer(ws, 0, other);
    tu_tx_timer(ws, 0, i);
    ASSERT_EQ(tu_tx_remove(ws, 0, ws->table_sema, 0, i), 0);
    // The MU_ID entry outlives the transmission entry, whose index goes back to the pool. Left in
    // place, the link could later lead to an unrelated entry that reuses the index.
    EXPECT_EQ(muid(m)->tx_index, TC_NO_ENTRY);
    EXPECT_EQ(entry(i)->timer_start, 0u);
    EXPECT_EQ(ws->txlist->conn[0].timer_head, other);
    EXPECT_EQ(ws->txlist->conn[0].timer_tail, other);
}

// The node services' retry timer: an entry whose MU_ID was purged waits not
// ready on the timer list; once the timer has run it is new work again.
// Entries a task has taken, entries a MU_ID still holds and timers younger
// than the age asked for stay as they are.
TEST_F(tx_list_test, expired_retry_timers_make_their_entries_new_work_again) {
    const int32_t purged = add(0, 0x80, 1);
    const int32_t taken = add(0, 0x80, 2);
    const int32_t held = add(0, 0x80, 3);
    const int32_t other_conn = add(1, 0x80, 4);
    // All three timers start in this order, so the timer list of connection 0 is purged, taken,
    // held. Taking the entries also brings ready_count from 3 to 0.
    for (int32_t i : {purged, taken, held}) {
        take(0, i);
        tu_tx_timer(ws, 0, i);
    }
    take(1, other_conn);
    tu_tx_timer(ws, 1, other_conn);
    // Clearing the flag by hand leaves the timers running. Now purged is neither taken nor linked
    // to a MU_ID, taken is still taken, and held gets a MU_ID below.
    entry(purged)->taken = 0;
    entry(held)->taken = 0;
    link_muid(held, 9);
    ASSERT_EQ(queue(0, 2).ready_count, 0);

    EXPECT_EQ(tc_tx_expire_timers(ws, 0, ws->table_sema, 3600), 0u);   // no timer is that old
    EXPECT_EQ(entry(purged)->ready_state, 0);

    // With age 0 no timer is too young, so what holds an entry back is its taken flag or its MU_ID
    // link. The result counts the entries made ready, here purged alone.
    EXPECT_EQ(tc_tx_expire_timers(ws, 0, ws->table_sema, 0), 1u);
    EXPECT_EQ(entry(purged)->ready_state, static_cast<uint16_t>(TX_READY_STATE::NEW));
    EXPECT_EQ(entry(purged)->timer_start, 0u);
    EXPECT_EQ(queue(0, 2).ready_count, 1);
    EXPECT_EQ(queue(0, 2).count, 3);
    for (int32_t i : {taken, held}) {
        EXPECT_EQ(entry(i)->ready_state, 0) << i;
        EXPECT_NE(entry(i)->timer_start, 0u) << i;
    }
    // Its timer is running as well, but the call was for connection 0 and must leave the list of
    // connection 1 alone.
    EXPECT_EQ(entry(other_conn)->ready_state, 0);
    EXPECT_EQ(ws->txlist->conn[0].timer_head, taken);
    EXPECT_EQ(ws->txlist->conn[0].timer_tail, held);
}

TEST_F(tx_list_test, release_clears_the_taken_flag_and_leaves_the_entry_not_ready) {
    int32_t i = add(0, 0x80, 5);
    take(0, i);
    ASSERT_EQ(tu_tx_release(ws, 0, ws->table_sema, i), 0);
    EXPECT_EQ(entry(i)->taken, 0);
    // Release does not make the entry work again: it stays queued but uncounted as ready until a
    // resend or an expired timer changes ready_state.
    EXPECT_EQ(entry(i)->ready_state, 0);
    EXPECT_EQ(queue(0, 2).count, 1);
    EXPECT_EQ(queue(0, 2).ready_count, 0);
    EXPECT_EQ(ids(0, 2), (std::vector<uint16_t>{5}));
}

TEST_F(tx_list_test, resend_makes_the_entry_ready_and_stops_its_mu_id_timer) {
    int32_t i = add(0, 0x80, 5);
    add(0, 0x80, 6);
    take(0, i);
    int32_t m = link_muid(i, 3);
    tu_muid_timer(ws, 0, 0, m);
    // Proves that the timer is running; without this the check for 0 after the resend would pass
    // even if no timer had ever started.
    ASSERT_NE(muid(m)->timer_start, 0u);
    ASSERT_EQ(tu_tx_resend(ws, 0, ws->table_sema, i), 0);
    EXPECT_EQ(entry(i)->ready_state, static_cast<uint16_t>(TX_READY_STATE::RESEND));
    // Two entries were added and one was taken, which left one ready; the resend brings that back
    // to two.
    EXPECT_EQ(queue(0, 2).ready_count, 2);
    EXPECT_EQ(queue(0, 2).count, 2);
    EXPECT_EQ(muid(m)->timer_start, 0u);
    EXPECT_EQ(ws->muid_seg->registry[0][0].timer_head, TC_NO_ENTRY);
    EXPECT_EQ(ws->muid_seg->registry[0][0].timer_tail, TC_NO_ENTRY);

    // A second resend before the entry is taken again counts it once.
    ASSERT_EQ(tu_tx_resend(ws, 0, ws->table_sema, i), 0);
    // The entry is already ready, so its count must not rise again. A third ready entry in a queue
    // of two would break the rule that ready_count never exceeds count.
    EXPECT_EQ(queue(0, 2).ready_count, 2);
}

TEST_F(tx_list_test, a_full_pool_logs_40534_and_adds_nothing) {
    // Starts at a value that no count can have, so a call that returns 0 without storing a result
    // is noticed.
    int16_t free_entries = -1;
    ASSERT_EQ(tu_tx_chk(ws, &free_entries), 0);
    EXPECT_EQ(free_entries, 64);
    // Priority 0x10 is slot 16, so one queue of connection 0 uses up the pool that connection 1
    // needs as well.
    for (int i = 0; i < 64; ++i) add(0, 0x10, static_cast<uint16_t>(i));
    ASSERT_EQ(tu_tx_chk(ws, &free_entries), 0);
    EXPECT_EQ(free_entries, 0);
    EXPECT_EQ(pool().free_head, TC_NO_ENTRY);
    EXPECT_EQ(pool().free_tail, TC_NO_ENTRY);

    // These are copies, not references, so the comparison below can detect a change to the pool or
    // to the queue.
    tc_pool_header pool_before = pool();
    tc_tx_prty_queue queue_before = queue(1, 0);
    // A full pool is not reported to the caller: the return value is still 0, and the log message
    // is the sign that nothing was queued.
    EXPECT_EQ(tu_tx_add(ws, 1, ws->table_sema, 0xF0, 99), 0);
    EXPECT_EQ(std::memcmp(&pool_before, &pool(), sizeof pool_before), 0);
    EXPECT_EQ(std::memcmp(&queue_before, &queue(1, 0), sizeof queue_before), 0);
    EXPECT_NE(log().find("] 40534 "), std::string::npos) << log();
    // The task is attached to connection 0, so this shows that the message names the connection of
    // the request and not the task's own.
    EXPECT_NE(log().find("connection CONN1"), std::string::npos) << log();

    int32_t head = queue(0, 16).first;
    ASSERT_EQ(tu_tx_remove(ws, 0, ws->table_sema, 0, head), 0);
    // The free chain was empty, so the one entry given back is both its head and its tail.
    EXPECT_EQ(pool().free_head, head);
    EXPECT_EQ(pool().free_tail, head);
    ASSERT_EQ(tu_tx_chk(ws, &free_entries), 0);
    EXPECT_EQ(free_entries, 1);
}

// Broken invariants end the process as a fatal internal error (35845 with
// the function and the module moxtucm2), whatever the shared segment holds.
struct fatal_case {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // The function that the log must name. It is the one that detects the broken rule, which may
    // lie below the one called: a bad priority given to tu_tx_add is reported by tu_prty_idx.
    const char* function;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // workspace and helpers through the fixture.
    void (*run)(tx_list_test& t);
};

const fatal_case kFatalCases[] = {
    {"priority_byte_outside_the_table", "tu_prty_idx", [](tx_list_test& t) { (void)tu_prty_idx(t.ws, 0xF8); }},
    {"add_with_a_priority_outside_the_table", "tu_prty_idx",
     [](tx_list_test& t) { tu_tx_add(t.ws, 0, t.ws->table_sema, 0x81, 1); }},
    {"release_of_a_negative_index", "tu_tx_release",
     [](tx_list_test& t) { tu_tx_release(t.ws, 0, t.ws->table_sema, -1); }},
    {"release_for_another_connection", "tu_tx_release",
     [](tx_list_test& t) {
         int32_t i = t.add(1, 0xF0, 1);
         // Taken first, so that the wrong connection is the only broken rule. An entry not taken
         // would be reported under the same function name and hide which check fired.
         t.take(1, i);
         tu_tx_release(t.ws, 0, t.ws->table_sema, i);
     }},
    {"release_of_an_entry_not_taken", "tu_tx_release",
     [](tx_list_test& t) { tu_tx_release(t.ws, 0, t.ws->table_sema, t.add(0, 0xF0, 1)); }},
    {"removal_of_a_negative_index", "tu_tx_remove",
     [](tx_list_test& t) { tu_tx_remove(t.ws, 0, t.ws->table_sema, 0, -1); }},
    {"removal_for_another_connection", "tu_tx_remove",
     [](tx_list_test& t) { tu_tx_remove(t.ws, 0, t.ws->table_sema, 0, t.add(1, 0xF0, 1)); }},
    {"removal_of_a_free_entry", "tu_tx_remove",
     [](tx_list_test& t) { tu_tx_remove(t.ws, 0, t.ws->table_sema, 0, 10); }},
    {"removal_with_a_stored_slot_outside_the_table", "tu_tx_remove",
     [](tx_list_test& t) {
         int32_t i = t.add(0, 0xF0, 1);
         // Slots run from 0 to 17, so 18 is the first value outside the table.
         t.entry(i)->prty_slot = 18;
         tu_tx_remove(t.ws, 0, t.ws->table_sema, 0, i);
     }},
    {"removal_with_ready_above_entries", "tu_tx_remove",
     [](tx_list_test& t) {
         int32_t i = t.add(0, 0xF0, 1);
         t.take(0, i);
         // After the take, the queue has count 1 and ready_count 0. With ready_count forced to 1,
         // removing this entry, which is not ready, would leave one ready entry in a queue of
         // none.
         t.queue(0, 0).ready_count = 1;
         tu_tx_remove(t.ws, 0, t.ws->table_sema, 0, i);
     }},
    {"removal_with_a_mu_id_link_outside_the_pool", "tu_tx_remove",
     [](tx_list_test& t) {
         int32_t i = t.add(0, 0xF0, 1);
         t.entry(i)->muid_index = 64;
         tu_tx_remove(t.ws, 0, t.ws->table_sema, 0, i);
     }},
    {"resend_of_a_negative_index", "tu_tx_resend",
     [](tx_list_test& t) { tu_tx_resend(t.ws, 0, t.ws->table_sema, -1); }},
    {"resend_without_mu_id", "tu_tx_resend",
     [](tx_list_test& t) {
         int32_t i = t.add(0, 0xF0, 1);
         // An added entry starts without a MU_ID, and taking it does not give it one, so the
         // resend finds no link to follow.
         t.take(0, i);
         tu_tx_resend(t.ws, 0, t.ws->table_sema, i);
     }},
    {"resend_whose_mu_id_points_at_another_entry", "tu_tx_resend",
     [](tx_list_test& t) {
         int32_t i = t.add(0, 0xF0, 1);
         int32_t j = t.add(0, 0xF0, 2);
         t.take(0, i);
         int32_t m = t.link_muid(i, 4);
         // Entry i still points at m, but m now points at j. Both indexes are valid, so only the
         // comparison of the two directions can find the fault.
         t.muid(m)->tx_index = j;
         tu_tx_resend(t.ws, 0, t.ws->table_sema, i);
     }},
    {"resend_with_ready_above_entries", "tu_tx_resend",
     [](tx_list_test& t) {
         int32_t i = t.add(0, 0xF0, 1);
         t.take(0, i);
         t.link_muid(i, 4);
         // The MU_ID link is sound, so the counts are what fails: the queue has one entry, and
         // making it ready would raise ready_count from 1 to 2.
         t.queue(0, 0).ready_count = 1;
         tu_tx_resend(t.ws, 0, t.ws->table_sema, i);
     }},
};

struct tx_list_fatal : tx_list_test, ::testing::WithParamInterface<fatal_case> {};

TEST_P(tx_list_fatal, ends_the_process_with_35845) {
    const fatal_case& c = GetParam();
    // The case runs in a child process, which must end by itself; a case that returns fails the
    // test. A fatal internal error exits with code 0, so the code alone does not identify it and
    // the log is checked as well.
    EXPECT_EXIT(c.run(*this), ::testing::ExitedWithCode(0), "");
    std::string text = log();
    EXPECT_NE(text.find("] 35845 "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("function ") + c.function + ", module moxtucm2"), std::string::npos) << text;
    // The fatal error ends its own task and leaves the node's shutdown flag clear, so the other
    // transmission tasks are not told to stop.
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
}

INSTANTIATE_TEST_SUITE_P(broken_invariants, tx_list_fatal, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<fatal_case>& info) { return std::string(info.param.name); });

}  // namespace
