// Token queues: held by one live process at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "platform/zelco/tests/child_process.h"
#include "tests/support/node_fixture.h"
#include "zelco.h"

namespace {

TEST(co_open_token_q, held_by_a_live_process_only) {
    zeltest::temp_node node;
    {
        zeltest::child_process holder({zeltest::bin_path("token_holder"), "ZELTC007", "hold"});
        // Without this wait, this process could ask first and take the queue before the holder
        // does.
        ASSERT_TRUE(holder.wait_for("rc=0\n", 5000)) << holder.output();
        EXPECT_NE(co_open_token_q(nullptr, "ZELTC007"), 0) << "two processes hold one token queue";
        EXPECT_EQ(co_open_token_q(nullptr, "ZELTC008"), 0) << "another queue is free";
        // SIGKILL leaves the holder no chance to give the queue back, so the success below shows
        // that the claim ends with the process.
        const int status = holder.kill_and_wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    EXPECT_EQ(co_open_token_q(nullptr, "ZELTC007"), 0) << "the dead holder's queue stayed taken";
    EXPECT_EQ(co_open_token_q(nullptr, "ZELTC007"), 0) << "opening again in the holder";

    // Now this process holds it for the rest of its life.
    std::string out;
    const int status = zeltest::run_program({zeltest::bin_path("token_holder"), "ZELTC007"}, &out, 5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << out;
    // A nonzero exit code alone could mean that the program failed before the open; the printed rc
    // shows that the open itself was refused.
    EXPECT_NE(out.find("rc="), std::string::npos);
    EXPECT_EQ(out.find("rc=0"), std::string::npos) << out;

    EXPECT_NE(co_open_token_q(nullptr, "../ZELTC007"), 0);
    unsetenv("OSTMBASE");
    // This name was not opened before, so the failure comes from the unset node variable, not from
    // a holder.
    EXPECT_NE(co_open_token_q(nullptr, "ZELTC009"), 0);
    setenv("OSTMBASE", node.dir().c_str(), 1);
}

}  // namespace
