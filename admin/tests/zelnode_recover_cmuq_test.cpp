// zelnode recover and the control-MU queues: a control MU that a task had
// taken for sending when it was killed is queued again once no task of its
// connection lives, and left alone while one does (it may be that task's).
// The tasks are real processes: one that takes the unit and is killed, and
// one that claims a token of the connection as an agent's start-up does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "platform/zelco/tests/child_process.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/shared_state.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace {

constexpr uint16_t kConn = 1;   // CONN1 of the small node (LU 6.2)
constexpr uint16_t kRcv = static_cast<uint16_t>(TC_DIRECTION::RECEIVE);

struct recover_cmuq : ::testing::Test {
    zeltest::temp_node node;
    tws* ws = nullptr;

    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        ws = zeltest::attach_task(kRcv, kConn);
        ASSERT_NE(ws, nullptr);
    }
    void TearDown() override { zeltest::detach_task(ws); }

    const tc_cmuq_head& head() const { return ws->cmuq_seg->head[kConn][kRcv]; }

    // A receive task that takes the next queued unit for sending and is
    // killed before it sends it.
    void taken_by_a_killed_task() {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            tws* task = zeltest::attach_task(kRcv, kConn);
            uint8_t unit[TC_CMU_MAX];
            uint16_t length = 0;
            int32_t index = TC_NO_ENTRY;
            if (task && tu_cmuq_read(task, kConn, kRcv, task->table_sema, &length, unit, &index) == TC_STEP_DONE)
                raise(SIGKILL);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the task took nothing";
    }
};

TEST_F(recover_cmuq, a_unit_a_killed_task_had_taken_is_queued_again_once_no_task_of_the_connection_lives) {
    const uint8_t crmu[] = {0x00, 0x07, 0x15, 0x7A, 0x03, 0x01, 0x10};
    ASSERT_EQ(tu_cmuq_write(ws, kConn, kRcv, ws->table_sema, 0, sizeof crmu, crmu, TC_NO_ENTRY), TC_STEP_DONE);
    taken_by_a_killed_task();
    EXPECT_EQ(head().count, 1);
    EXPECT_EQ(head().unread, 0);

    // While a task of the connection lives, the taken unit may be its own.
    {
        zeltest::child_process live({zeltest::bin_path("token_claimer"), std::to_string(kConn)});
        ASSERT_TRUE(live.wait_for("slot=", 10000)) << live.output();
        const zeltest::zelnode_result r = zeltest::zelnode({"recover"});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(head().unread, 0) << r.out;
    }

    const zeltest::zelnode_result r = zeltest::zelnode({"recover"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("connection 1 direction 1: 1 control MUs that ended tasks had taken queued again"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(head().count, 1);
    EXPECT_EQ(head().unread, 1);
    // The next task sends it.
    uint8_t unit[TC_CMU_MAX];
    uint16_t length = 0;
    int32_t index = TC_NO_ENTRY;
    ASSERT_EQ(tu_cmuq_read(ws, kConn, kRcv, ws->table_sema, &length, unit, &index), TC_STEP_DONE);
    EXPECT_EQ(std::vector<uint8_t>(unit, unit + length), std::vector<uint8_t>(crmu, crmu + sizeof crmu));
    EXPECT_EQ(tu_cmuq_remove(ws, kConn, kRcv, ws->table_sema, 0, index), TC_STEP_DONE);
    EXPECT_EQ(head().count, 0);
}

}  // namespace
