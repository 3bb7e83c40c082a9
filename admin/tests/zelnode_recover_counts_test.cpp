// zelnode recover and the counts of a node where no task seemed to live: a
// task that starts while the recovery runs (its token claimed and its counts
// raised after the recovery looked at the token slots) keeps its counts. The
// recovery is held at the receive tables' semaphore, which this test holds,
// until the task has started; the task is a real process that claims a token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "admin/tests/zelnode_run.h"
#include "platform/zelco/tests/child_process.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/shared_state.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace {

constexpr uint16_t kConn = 1;   // CONN1 of the small node (LU 6.2)
constexpr uint16_t kRcv = static_cast<uint16_t>(TC_DIRECTION::RECEIVE);

TEST(recover_counts, a_task_that_starts_while_the_recovery_runs_keeps_its_counts) {
    zeltest::temp_node node;
    ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
    tws* ws = zeltest::attach_task(kRcv, kConn);
    ASSERT_NE(ws, nullptr);

    // The recovery finds no live token, then waits for the receive tables.
    ASSERT_EQ(co_req_sema4(ws, ws->table_sema, 0), 0);
    zeltest::child_process recovery({zeltest::bin_path("zelnode"), "recover"});
    ASSERT_TRUE(recovery.started());
    const std::string tables = node.path(std::string("sema/") + TC_RCV_SEMA);
    bool waiting = false;
    for (int i = 0; i < 30000 && !(waiting = zeltest::lock_waited_for(tables)); ++i) usleep(1000);
    ASSERT_TRUE(waiting) << "the recovery never reached the receive tables";

    // A receive task starts meanwhile: its token, then its counts.
    zeltest::child_process task({zeltest::bin_path("token_claimer"), std::to_string(kConn)});
    ASSERT_TRUE(task.wait_for("slot=", 10000)) << task.output();
    tc_sema_take(ws, ws->sss_sema, "test", "test");
    ++ws->ctl->task_total[kRcv];
    tc_sema_give(ws, ws->sss_sema, "test", "test");
    tc_conn_counts& counts = ws->ctl->conn[kConn].counts[kRcv];
    ++counts.tasks;
    ++counts.conversations;
    ASSERT_EQ(co_clear_sema4(ws, ws->table_sema), 0);

    EXPECT_EQ(recovery.wait(), 0) << recovery.output();
    EXPECT_EQ(ws->ctl->task_total[kRcv], 1) << recovery.output();
    EXPECT_EQ(counts.tasks, 1) << recovery.output();
    EXPECT_EQ(counts.conversations, 1) << recovery.output();
    zeltest::detach_task(ws);
}

}  // namespace
