// The node services' recovery after a killed zeltr, with the partner's next
// conversation starting while that recovery runs: the recovery meets the new
// zeltr live and cannot judge what the killed one had counted, so the
// SNA-server stand-in recovers once more when its last TP has ended, and
// nothing stays counted. The recovery is held at the receive tables'
// semaphore, which the test holds, until the new zeltr has claimed its token.
#include <signal.h>

#include <fstream>
#include <string>

#include "tc/zeltr/tests/zeltr_node_test.h"
#include "tests/support/node_fixture.h"

namespace {

struct zeltr_recovery_overlap_test : zeltr_node_test {
    // Polls `done` a bounded number of times; whether it came true.
    template <typename Pred>
    static bool await(Pred done) {
        for (int i = 0; i < kWaitMs / 5; ++i) {
            if (done()) return true;
            ::usleep(5000);
        }
        return done();
    }
    bool token_claimed() const {
        for (const tc_token_slot& s : ws->ctl->token)
            if (__atomic_load_n(&s.in_use, __ATOMIC_ACQUIRE) != 0) return true;
        return false;
    }
};

TEST_F(zeltr_recovery_overlap_test, a_conversation_started_during_the_recovery_after_a_kill_leaves_nothing_counted) {
    const tc_conn_counts& counts = ws->ctl->conn[kConn].counts[kRcv];
    process killed({tcptest::bin("lu62_sender_partner"), "--record", node.path("killed.rec"), "attach:SNAD007:MODE1",
                    "wait-close"},
                   {node.dir(), {}, ""});
    ASSERT_TRUE(await([&] { return __atomic_load_n(&counts.conversations, __ATOMIC_ACQUIRE) == 1; }));
    const pid_t zeltr = zeltr_pid(0);
    ASSERT_NE(zeltr, 0);

    ASSERT_EQ(co_req_sema4(ws, ws->table_sema, 0), 0);
    ASSERT_EQ(::kill(zeltr, SIGKILL), 0);
    killed.wait(kWaitMs);
    ASSERT_NE(sna->wait_line("recover ", kWaitMs), "") << sna->output();
    const std::string tables = node.path(std::string("sema/") + TC_RCV_SEMA);
    EXPECT_TRUE(await([&] { return zeltest::lock_waited_for(tables); })) << sna->output();

    // The partner comes back while the recovery waits: its zeltr claims a
    // token, then waits for the tables to count itself.
    const std::string go = node.path("go");
    process next({tcptest::bin("lu62_sender_partner"), "--record", node.path("next.rec"), "attach:SNAD007:MODE1",
                  "wait-file:" + go, "turn", "recv", "turn", "expect:dealloc:0"},
                 {node.dir(), {}, ""});
    EXPECT_TRUE(await([&] { return token_claimed(); })) << sna->output();
    ASSERT_EQ(co_clear_sema4(ws, ws->table_sema), 0);

    std::ofstream{go};
    const int status = next.wait(kWaitMs);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << next.output();
    EXPECT_EQ(zeltr_exits(2).size(), 2u);
    EXPECT_EQ(sna->wait_lines("recovered ", 2, kWaitMs), 2u) << sna->output();
    expect_all_given_back();
}

}  // namespace
