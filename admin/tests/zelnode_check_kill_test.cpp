// Killing zelnode queue and a MU_ID registry writer at random moments, round
// after round: after each round's kills, check --repair must leave a node
// that check finds consistent, on which every distribution that queue
// reported is queued exactly once, no distribution twice, and the writer of
// the next round works on what the repair left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "platform/zelco/tests/child_process.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

using clock_type = std::chrono::steady_clock;
using zeltest::zelnode;

// At least MIN_ROUNDS rounds, more (up to MAX_ROUNDS) until MIN_REPAIRS of
// them left damage to repair: a slow build kills fewer queues in the middle
// of their work.
const unsigned MIN_ROUNDS = static_cast<unsigned>(zeltest::soak_rounds_from("ZEL_CHECK_KILL_ROUNDS", 100));
const unsigned MAX_ROUNDS = 3 * MIN_ROUNDS;
constexpr unsigned MIN_REPAIRS = 3;
constexpr unsigned CLEAN_EVERY = 20;   // rounds between clearing the queued work, so the pool never fills
const char* const PRIORITIES[] = {"F0", "80", "08"};

// The secure-list ids on CONN0's transmission lists, by how often each
// stands there, read under the send table semaphore.
std::map<uint16_t, int> queued(tws* ws) {
    std::map<uint16_t, int> ids;
    tc_sema_take(ws, ws->table_sema, "queued", "test");
    const uint16_t n = ws->txlist->pool.pool_max;
    for (const tc_tx_prty_queue& q : ws->txlist->conn[0].prty) {
        int32_t i = q.first;
        for (unsigned steps = 0; i >= 0 && i < n && steps < n; ++steps) {
            ++ids[tc_tx_entry_at(ws->txlist, i)->sl_entry_id];
            i = tc_tx_entry_at(ws->txlist, i)->next;
        }
    }
    tc_sema_give(ws, ws->table_sema, "queued", "test");
    return ids;
}

// The entry of a secure-list id on CONN0's lists, -1 none.
int32_t entry_of(tws* ws, uint16_t sl_id) {
    for (const tc_tx_prty_queue& q : ws->txlist->conn[0].prty)
        for (int32_t i = q.first, steps = 0; i >= 0 && steps < ws->txlist->pool.pool_max;
             i = tc_tx_entry_at(ws->txlist, i)->next, ++steps)
            if (tc_tx_entry_at(ws->txlist, i)->sl_entry_id == sl_id) return i;
    return -1;
}

// As the send engine's work selection takes an entry: taken, not ready.
void take(tws* ws, int32_t index) {
    tc_sema_take(ws, ws->table_sema, "take", "test");
    tc_tx_entry* e = tc_tx_entry_at(ws->txlist, index);
    if (e->ready_state != 0) --ws->txlist->conn[0].prty[e->prty_slot].ready_count;
    e->ready_state = 0;
    e->taken = 1;
    tc_sema_give(ws, ws->table_sema, "take", "test");
}

// Removes every distribution but `keep`, as the send engine disposes of
// sent ones: the transmission entry, then the control block.
void clear_all_but(tws* ws, uint16_t keep) {
    for (const auto& [id, n] : queued(ws)) {
        if (id == keep) continue;
        ASSERT_EQ(n, 1);
        ASSERT_EQ(tu_tx_remove(ws, 0, ws->table_sema, 0, entry_of(ws, id)), 0);
        ASSERT_EQ(co_delelt_secq(ws, ws->seq_queue, id), 0);
    }
}

TEST(check_kill, a_repaired_node_keeps_every_reported_distribution_once) {
    zeltest::temp_node node;
    ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
    tws* ws = zeltest::attach_task(0, 0);
    ASSERT_NE(ws, nullptr);
    // The registry writer works with one distribution that a send task took.
    const auto first = zelnode({"queue", "CONN0"});
    ASSERT_EQ(first.code, 0) << first.out;
    const auto writer_dist = static_cast<uint16_t>(std::stoul(first.out));
    const int32_t writer_tx = entry_of(ws, writer_dist);
    ASSERT_GE(writer_tx, 0);
    take(ws, writer_tx);

    std::mt19937 rng(zeltest::test_seed());
    std::set<uint16_t> reported{writer_dist};
    uint64_t queue_time = 0, queue_runs = 0;   // microseconds of the queues seen to their end
    unsigned killed_queues = 0, finished_queues = 0, repaired_rounds = 0, killed_writers = 0;
    const auto start = clock_type::now();
    unsigned round = 1;
    for (; round <= MAX_ROUNDS && (round <= MIN_ROUNDS || repaired_rounds < MIN_REPAIRS); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        zeltest::child_process writer({zeltest::bin_path("muid_task"), "churn", std::to_string(rng()), "0",
                                       std::to_string(writer_tx)});
        zeltest::child_process queue({zeltest::bin_path("zelnode"), "queue", "CONN0", "--priority",
                                      PRIORITIES[rng() % 3]});
        ASSERT_TRUE(writer.started() && queue.started());
        // Now and then before the writer is ready, mostly while it loops.
        // Every fourth queue runs to its end, to measure how long a queue
        // takes on this machine; the others are killed in the later part of
        // that time, after the program's start.
        const bool writer_early = rng() % 6 == 0;
        const auto queue_start = clock_type::now();
        const uint64_t average = queue_runs ? queue_time / queue_runs : 0;
        const auto queue_kill = round % 4 == 1 ? clock_type::time_point::max()
                                               : queue_start + std::chrono::microseconds(
                                                                   average / 4 + rng() % (average + 1));
        auto writer_kill = writer_early ? clock_type::now() + std::chrono::microseconds(rng() % 3000)
                                        : clock_type::time_point::max();
        bool queue_done = false, writer_done = false;
        while (!queue_done || !writer_done) {
            writer.read_some(0);
            if (!writer_done && writer_kill == clock_type::time_point::max() &&
                writer.output().find("ready") != std::string::npos)
                writer_kill = clock_type::now() + std::chrono::microseconds(rng() % 8000);
            const bool queue_ended = !queue_done && !queue.read_some(0);
            if (queue_ended || (!queue_done && clock_type::now() >= queue_kill)) {
                const int status = queue_ended ? queue.wait() : queue.kill_and_wait();
                queue_done = true;
                if (queue_ended) {
                    queue_time += static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - queue_start).count());
                    ++queue_runs;
                }
                if (WIFSIGNALED(status)) {
                    ++killed_queues;
                } else {
                    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << queue.output();
                    reported.insert(static_cast<uint16_t>(std::stoul(queue.output())));
                    ++finished_queues;
                }
            }
            if (!writer_done && clock_type::now() >= writer_kill) {
                const int status = writer.kill_and_wait();
                writer_done = true;
                // It loops for ever: an end of its own is a registry it could not work on.
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                    << "the registry writer ended by itself: " << writer.output() << "\n"
                    << zeltest::read_file(node.path("log/node.log"));
                ++killed_writers;
            }
        }

        const auto repair = zelnode({"check", "--repair"});
        ASSERT_TRUE(repair.code == 0 || repair.code == 3) << repair.out;
        repaired_rounds += repair.code == 3;
        const auto check = zelnode({"check"});
        ASSERT_EQ(check.code, 0) << "after the repair:\n" << repair.out << "the check says:\n" << check.out;
        const std::map<uint16_t, int> now = queued(ws);
        for (const auto& [id, n] : now) EXPECT_EQ(n, 1) << "distribution " << id << "\n" << repair.out;
        for (uint16_t id : reported) EXPECT_EQ(now.count(id), 1u) << "distribution " << id << "\n" << repair.out;
        if (::testing::Test::HasFailure()) break;
        if (round % CLEAN_EVERY == 0) {
            clear_all_but(ws, writer_dist);
            reported = {writer_dist};
        }
    }
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::cout << "check kill test: " << round - 1 << " rounds in " << seconds << " s; queue killed " << killed_queues
              << " times, finished " << finished_queues << " times; registry writer killed " << killed_writers
              << " times; " << repaired_rounds << " rounds needed a repair\n";
    // Loose bounds: a run that never killed a queue, or never needed a
    // repair, proves nothing.
    EXPECT_GE(killed_queues, MIN_ROUNDS / 10);
    EXPECT_GE(repaired_rounds, MIN_REPAIRS);
    zeltest::detach_task(ws);
}

}  // namespace
