// Semaphores: exclusion between opens, and release when the holder dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "platform/zelco/tests/child_process.h"
#include "tests/support/node_fixture.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

using namespace std::chrono_literals;

// co_req_sema4 on a thread of its own. If it never returns the thread stays
// blocked until the test program ends; the test has failed by then anyway.
std::future<uint16_t> request_async(co_sema_handle h) {
    auto done = std::make_shared<std::promise<uint16_t>>();
    auto result = done->get_future();
    std::thread([done, h] { done->set_value(co_req_sema4(nullptr, h, 0)); }).detach();
    return result;
}

TEST(co_sema4, two_opens_in_one_process_exclude_each_other) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGFRS"), 0);
    co_sema_handle a = 0, b = 0;
    ASSERT_EQ(co_open_sema4(nullptr, "MOXNGFRS", &a, 0, 1), 0);
    ASSERT_EQ(co_open_sema4(nullptr, "MOXNGFRS", &b, 0, 1), 0);
    ASSERT_NE(a, b);

    ASSERT_EQ(co_req_sema4(nullptr, a, 0), 0);
    auto second = request_async(b);
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "both opens held the semaphore";
    ASSERT_EQ(co_clear_sema4(nullptr, a), 0);
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(second.get(), 0);

    // And the other way round.
    auto first = request_async(a);
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
    ASSERT_EQ(co_clear_sema4(nullptr, b), 0);
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(co_clear_sema4(nullptr, a), 0);
}

TEST(co_sema4, lock_of_a_killed_holder_is_released) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSSS"), 0);
    zeltest::child_process holder({zeltest::bin_path("sema_holder"), "MOXNGSSS"});
    ASSERT_TRUE(holder.wait_for("held\n", 5000)) << holder.output();

    co_sema_handle h = 0;
    ASSERT_EQ(co_open_sema4(nullptr, "MOXNGSSS", &h, 0, 1), 0);
    auto mine = request_async(h);
    EXPECT_EQ(mine.wait_for(300ms), std::future_status::timeout) << "the holder did not exclude this process";
    const auto killed = std::chrono::steady_clock::now();
    const int status = holder.kill_and_wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(mine.wait_for(2s), std::future_status::ready) << "the dead holder's lock was kept";
    EXPECT_EQ(mine.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
    EXPECT_EQ(co_clear_sema4(nullptr, h), 0);

    // Released here, so the next process gets it at once.
    zeltest::child_process next({zeltest::bin_path("sema_holder"), "MOXNGSSS"});
    EXPECT_TRUE(next.wait_for("held\n", 5000)) << next.output();
}

TEST(co_sema4, refusals) {
    zeltest::temp_node node;
    co_sema_handle h = 0;
    EXPECT_NE(co_open_sema4(nullptr, "MOXNGSND", &h, 0, 1), 0) << "a missing semaphore was opened";
    EXPECT_FALSE(std::filesystem::exists(node.path("sema/MOXNGSND"))) << "opening created the semaphore";
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), 0);
    EXPECT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), EEXIST);
    unsetenv("OSTMBASE");
    EXPECT_NE(co_open_sema4(nullptr, "MOXNGSND", &h, 0, 1), 0);
    setenv("OSTMBASE", node.dir().c_str(), 1);
    for (co_sema_handle bad : {0u, 99999u}) {
        EXPECT_NE(co_req_sema4(nullptr, bad, 0), 0);
        EXPECT_NE(co_clear_sema4(nullptr, bad), 0);
    }
}

}  // namespace
