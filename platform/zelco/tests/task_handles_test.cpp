// The end of a task closes the semaphores and secure queues it opened: a
// process that runs many tasks one after the other (zelnode's listener, with
// a recovery after each agent it started) keeps no file of an ended task
// open, while handles of tasks still running stay usable.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/node_fixture.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

size_t open_files() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

TEST(task_end, closes_the_semaphores_and_queues_the_task_opened_and_no_others) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_node_folders(node.dir()), 0);
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), 0);
    ASSERT_EQ(zelco::create_secure_queue(node.dir(), "ZELNGSEQ"), 0);
    void* keeper = co_init_task("keeper", 16, 0);
    ASSERT_NE(keeper, nullptr);
    co_sema_handle kept_sema = 0;
    co_secq_handle kept_queue = 0;
    ASSERT_EQ(co_open_sema4(keeper, "MOXNGSND", &kept_sema, 0, 1), 0);
    ASSERT_EQ(co_open_secq(keeper, "ZELNGSEQ", &kept_queue, 10, 64, "D "), 0);

    const size_t before = open_files();
    for (int round = 0; round < 50; ++round) {
        void* ws = co_init_task("passing", 16, 0);
        ASSERT_NE(ws, nullptr);
        co_sema_handle sema = 0;
        co_secq_handle queue = 0;
        ASSERT_EQ(co_open_sema4(ws, "MOXNGSND", &sema, 0, 1), 0);
        ASSERT_EQ(co_open_secq(ws, "ZELNGSEQ", &queue, 10, 64, "D "), 0);
        ASSERT_EQ(co_req_sema4(ws, sema, -1), 0);
        EXPECT_EQ(coi_term_task(ws, 0), 0);   // its lock goes with it
    }
    EXPECT_EQ(open_files(), before);

    // The keeper's handles still work, and its lock is free to take.
    EXPECT_EQ(co_req_sema4(keeper, kept_sema, -1), 0);
    EXPECT_EQ(co_clear_sema4(keeper, kept_sema), 0);
    uint16_t id = 0;
    uint8_t key[8];
    const uint8_t record[4] = {1, 2, 3, 4};
    EXPECT_EQ(co_add_secq(keeper, kept_queue, record, sizeof record, &id, key), 0);
    EXPECT_EQ(coi_term_task(keeper, 0), 0);
    EXPECT_LT(open_files(), before);
}

}  // namespace
