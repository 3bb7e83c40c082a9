// zeltcps started by the node's TCP listener (zelnode listen) for a
// partner's conversation: accepted, it receives first and counts itself;
// refused, it answers the partner's ALLOC with REJECT reason 1 or only
// closes, as the refusal asks.
#include <fstream>

#include "tc/common/moxtucm2_start.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

using zeltcpstest::kPrmu1;

struct zeltcps_listener_test : zeltcpstest::zeltcps_node {};

TEST_F(zeltcps_listener_test, accepts_the_partners_alloc_receives_first_and_sends_its_work) {
    // 99 other tasks: the listener's start still passes, as the 100th.
    t->ctl->task_total[0] = 60;
    t->ctl->task_total[1] = 39;
    // Large enough to be paced: the partner holds its answer to the CHECK
    // while the counts of the running conversation are looked at.
    const std::vector<uint8_t> server = sendtest::pattern(40000, 7);
    const uint16_t id = queue({"--server", write_file("server", server)});
    auto listener = listen_once();
    // The partner allocated, so it speaks first: here it only turns around.
    connect_partner({"ctl:REVERSE", "serve:gate=" + path("gate"), "crmu:0x03:last", "ctl:REVERSE", "serve",
                     "ctl:REVERSE", "expect:DEALLOC", "wait-close"});
    ASSERT_TRUE(partner_reached("ctl CHECK")) << log();
    EXPECT_EQ(send_total(), 61);
    EXPECT_EQ(conn_tasks(), 1);
    EXPECT_EQ(conn_conversations(), 1);
    std::ofstream{path("gate")};
    EXPECT_EQ(exit_code(*listener), TS_RESULT_DONE) << listener->output() << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();

    const std::vector<std::string> lines = record();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("init 2 0 ", 0), 0u) << lines[0];   // ACCEPT
    EXPECT_EQ(served_object(1), server);
    EXPECT_EQ(record_of("unit "), std::vector<std::string>{kPrmu1});
    EXPECT_EQ(tx_of(id), TC_NO_ENTRY);
    EXPECT_TRUE(secure_list().empty());
    // Counted by itself for the connection it accepted, and given back.
    EXPECT_NE(log().find("Send task started for connection CONN0 (start mode 2); running send tasks: 1."),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("Send task of connection CONN0 (start mode 2) ends; running send tasks: 0."),
              std::string::npos)
        << log();
    EXPECT_EQ(send_total(), 60);
    EXPECT_EQ(t->ctl->task_total[1], 39);
    t->ctl->task_total[0] = 0;
    expect_task_gave_all_back();
}

// A partner whose names are those of no TCP/IP connection of the node: the
// accept answers REJECT reason 2 and fails, the task ends normally, and
// only the node's total it raised for itself is given back.
TEST_F(zeltcps_listener_test, an_accept_that_fails_ends_the_task_with_its_own_count_given_back) {
    auto listener = listen_once();
    connect_partner({"--names", "NETX.NODEX/NETA.NODEA"});
    EXPECT_EQ(exit_code(*listener), TS_RESULT_DONE) << listener->output() << log();
    partner->wait(30000);
    const std::vector<std::string> answers = record_of("init ");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].rfind("init 3 2 ", 0), 0u) << answers[0];
    EXPECT_EQ(logged(TS_MSG_TASK_STARTED), 0u) << log();
    EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), 0u) << log();
    expect_task_gave_all_back();
}

// The refusals of a listener start: the exit flag and the task limit answer
// the partner's ALLOC with REJECT reason 1; a missing token only closes.
// Nothing is counted either way.
TEST_F(zeltcps_listener_test, refused_starts_reject_with_reason_1_or_only_close) {
    const struct {
        const char* name;
        int16_t exit_flag;
        uint16_t receive_total;
        bool no_token;
        uint32_t msg;
        bool rejected;   // REJECT reason 1, else the connection only closed (no answer)
    } cases[] = {
        {"exit flag", 1, 0, false, TC_MSG_EXIT_FLAG, true},
        {"task limit", 0, 100, false, TC_MSG_TOO_MANY_TASKS, true},
        {"no free token", 0, 0, true, TS_MSG_NO_TOKEN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tc_set_exit_flag(t->ctl, c.exit_flag);
        t->ctl->task_total[1] = c.receive_total;
        if (c.no_token)
            for (tc_token_slot& s : t->ctl->token) s.in_use = 1;
        const size_t before = logged(c.msg);
        auto listener = listen_once();
        connect_partner({});
        EXPECT_EQ(exit_code(*listener), TS_RESULT_REFUSED) << listener->output() << log();
        partner->wait(30000);
        if (c.no_token)
            for (tc_token_slot& s : t->ctl->token) s.in_use = 0;
        const std::vector<std::string> answers = record_of("init ");
        if (c.rejected) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].rfind("init 3 1 ", 0), 0u) << answers[0];
        } else {
            EXPECT_TRUE(answers.empty());
        }
        EXPECT_EQ(logged(c.msg), before + 1) << log();
        EXPECT_EQ(send_total(), 0);
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
    // Unbound when refused: the exit flag is logged without a connection.
    EXPECT_NE(log().find("exit flag 1 is set: the task is refused"), std::string::npos) << log();
}

}  // namespace
