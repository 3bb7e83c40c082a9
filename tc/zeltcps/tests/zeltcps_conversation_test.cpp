// The ends of zeltcps's conversation other than idleness: the node
// quiescing or stopping while a distribution goes, the partner asking to
// end, and the partner's units that do not fit the receive turn.
#include <algorithm>
#include <fstream>

#include "admin/zelnode.h"
#include "tc/common/moxtucm2_start.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtsdmu.h"
#include "tc/send/moxtsprs.h"
#include "tc/send/moxtstop.h"
#include "tc/send/moxtuhld.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

using zeltcpstest::kPrmu1;

// Units as the partner sends them (LL first).
constexpr char kRamu[] = "raw:001515860603000000010B0907D0021D173B3B63E9";
constexpr char kRamuExtraField[] = "raw:00171586060300000001" "0B0907D0021D173B3B63E9" "0220";
constexpr char kRemuMuId3[] = "raw:002215770301020603000000030406000111160A01C1C2C3C4C5C6C7C80502D5C5E3";

struct zeltcps_conversation_test : zeltcpstest::zeltcps_node {
    uint16_t first = 0, second = 0;   // secure-list ids of the two distributions queued
    std::vector<uint8_t> server1;

    // Two distributions, the first large enough to be paced (CHECK).
    void queue_two() {
        server1 = sendtest::pattern(40000, 11);
        first = queue({"--server", write_file("server1", server1)});
        second = queue({"--server", write_file("server2", sendtest::pattern(3000, 12))});
    }
    bool still_queued(uint16_t id) {
        const std::vector<uint16_t> ids = secure_list();
        return tx_of(id) != TC_NO_ENTRY && std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // Releases the partner's answer to the first CHECK once the distribution
    // has reached it, after setting the exit flag. The allocated
    // conversation is counted while it runs, beside the router's counts.
    void set_exit_flag_mid_distribution(int16_t flag) {
        ASSERT_TRUE(partner_reached("ctl CHECK")) << log();
        EXPECT_EQ(conn_conversations(), 1);
        EXPECT_EQ(conn_tasks(), 1);
        EXPECT_EQ(send_total(), 1);
        EXPECT_EQ(tokens_in_use(), 1);
        tc_set_exit_flag(t->ctl, flag);
        std::ofstream{path("gate")};
    }
    bool deallocated_normally() {
        const std::vector<std::string> ctl = record_of("ctl DEALLOC");
        return !ctl.empty();
    }
};

// Quiescing: the distribution under way is completed and its completion
// report answered, but no further distribution is sent; the conversation
// then ends normally on idleness.
TEST_F(zeltcps_conversation_test, quiesce_mid_distribution_finishes_it_and_sends_no_more) {
    queue_two();
    ASSERT_TRUE(start_partner({"serve:gate=" + path("gate"), "crmu:0x03:last", "ctl:REVERSE", "serve", "ctl:REVERSE",
                               "expect:DEALLOC", "wait-close"}));
    auto task = router_start();
    set_exit_flag_mid_distribution(1);
    // The start says that the exit flag ended the run, and what lifts it.
    EXPECT_EQ(exit_code(*task), zelnode::EXIT_EXIT_FLAG) << task->output() << log();
    EXPECT_NE(task->output().find("the node's exit flag was set to 1 while it ran"), std::string::npos)
        << task->output();
    EXPECT_NE(task->output().find("zelnode exit-flag 0"), std::string::npos) << task->output();
    ASSERT_TRUE(partner_done()) << partner->output() << log();

    EXPECT_EQ(record_of("dmu ").size(), 1u);
    EXPECT_EQ(served_object(1), server1);
    EXPECT_EQ(record_of("unit "), std::vector<std::string>{kPrmu1});
    EXPECT_EQ(tx_of(first), TC_NO_ENTRY);
    EXPECT_TRUE(still_queued(second));
    EXPECT_EQ(logged(TC_MSG_EXIT_FLAG_CONN) + logged(TC_MSG_FSM_ACTION_ERROR), 0u) << log();
    expect_task_gave_all_back();
}

// Stopping now: the distribution is interrupted, the send check finds the
// flag (40521) and the conversation ends abnormally, without DEALLOC; both
// distributions stay queued for a later conversation.
TEST_F(zeltcps_conversation_test, stop_mid_distribution_interrupts_it_and_ends_abnormally) {
    queue_two();
    ASSERT_TRUE(start_partner({"serve:gate=" + path("gate"), "wait-close"}));
    auto task = router_start();
    set_exit_flag_mid_distribution(2);
    EXPECT_EQ(exit_code(*task), zelnode::EXIT_EXIT_FLAG) << task->output() << log();
    partner->wait(30000);

    EXPECT_FALSE(deallocated_normally()) << partner->output();
    EXPECT_NE(log().find("exit flag 2 is set: connection CONN0 direction 0 stops"), std::string::npos) << log();
    EXPECT_TRUE(still_queued(first));
    EXPECT_TRUE(still_queued(second));
    expect_task_gave_all_back();
}

// The node's shutdown flag, found at the next check, ends the process at
// once with exit code 0 (40520): no deallocation, nothing more sent.
TEST_F(zeltcps_conversation_test, the_shutdown_flag_ends_the_task_at_once) {
    queue_two();
    ASSERT_TRUE(start_partner({"serve:gate=" + path("gate"), "wait-close"}));
    auto task = router_start();
    ASSERT_TRUE(partner_reached("ctl CHECK")) << log();
    ASSERT_EQ(zeltest::zelnode({"shutdown", "set"}).code, 0);
    std::ofstream{path("gate")};
    EXPECT_EQ(exit_code(*task), zelnode::EXIT_NODE_STOPPED) << task->output() << log();
    EXPECT_NE(task->output().find("(exit code 0) ended early: the node was stopped while it ran"), std::string::npos)
        << task->output();
    partner->wait(30000);
    EXPECT_EQ(logged(40520), 1u) << log();
    EXPECT_FALSE(deallocated_normally()) << partner->output();
    EXPECT_TRUE(record_of("unit ").empty());
    EXPECT_TRUE(still_queued(first));
    EXPECT_TRUE(still_queued(second));
}

// The partner's completion report asks to end: 40620, the connection is
// held for new work (type 1), the report is handled, and the next send turn
// sends its PRMU and ends the conversation normally at once.
TEST_F(zeltcps_conversation_test, a_terminating_crmu_holds_the_connection_and_ends_after_the_control_units) {
    queue_two();
    ASSERT_TRUE(start_partner({"serve", "crmu:0x13:last", "ctl:REVERSE", "serve", "wait-close"}));
    EXPECT_EQ(start_by_router(), zelnode::EXIT_HELD) << log();
    EXPECT_NE(zelnode_output.find("lift the hold with: zelnode release CONN0"), std::string::npos) << zelnode_output;
    ASSERT_TRUE(partner_done()) << partner->output() << log();

    EXPECT_EQ(record_of("dmu ").size(), 1u);
    EXPECT_EQ(record_of("unit "), std::vector<std::string>{kPrmu1});
    EXPECT_TRUE(deallocated_normally()) << partner->output();
    EXPECT_NE(log().find("The partner on connection CONN0 asks to end"), std::string::npos) << log();
    EXPECT_EQ(tu_enquire_tx(t, 0, nullptr), static_cast<uint16_t>(TC_HOLD_TYPE::NO_NEW_WORK));
    EXPECT_EQ(tx_of(first), TC_NO_ENTRY);
    EXPECT_TRUE(still_queued(second));
    expect_task_gave_all_back();
}

// A RAMU outside a resynchronisation is logged and skipped; the receive
// turn goes on with the completion report behind it.
TEST_F(zeltcps_conversation_test, a_ramu_outside_a_resynchronisation_is_skipped) {
    const uint16_t id = queue({});
    ASSERT_TRUE(start_partner({"serve", kRamu, "crmu:0x03:last", "ctl:REVERSE", "serve", "ctl:REVERSE",
                               "expect:DEALLOC", "wait-close"}));
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();
    EXPECT_EQ(logged(TS_MSG_RAMU_IGNORED), 1u) << log();
    EXPECT_EQ(record_of("unit "), std::vector<std::string>{kPrmu1});
    EXPECT_EQ(tx_of(id), TC_NO_ENTRY);
    expect_task_gave_all_back();
}

// What the partner sends in the receive turn that ends the conversation:
// each logs its reason, no DEALLOC is sent, and the distribution stays.
TEST_F(zeltcps_conversation_test, units_that_do_not_fit_the_receive_turn_end_the_conversation) {
    const struct {
        const char* name;
        std::vector<std::string> steps;   // after the distribution was served
        uint32_t msg;
        const char* text;
        size_t ended;   // conversation ends logged by a deallocation: 0 when the conversation failed
    } cases[] = {
        {"a unit that does not parse", {kRamuExtraField, "ctl:REVERSE"}, TC_MSG_FSM_ACTION_ERROR,
         "DS_SEND_RECEIVING ended with an error: action 5, state 3, input 56", 1},
        {"a REMU whose condition report never comes", {kRemuMuId3, "ctl:REVERSE"}, TS_MSG_NO_SNACR,
         "The condition report of the REMU for MU_ID 3 on connection CONN0 did not arrive", 1},
        {"a REMU, then the partner's end", {kRemuMuId3, "ctl:DEALLOC"}, TS_MSG_NO_SNACR,
         "The condition report of the REMU for MU_ID 3 on connection CONN0 did not arrive", 0},
        // The conversation layer gives the conversation up (no deallocation).
        {"an OK out of turn", {"ctl:OK"}, TU_MSG_BAD_UNIT, "Conversation with CONN0: a unit breaks the protocol", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t id = queue({});
        std::vector<std::string> steps{"serve"};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        steps.push_back("wait-close");
        const size_t before = logged(c.msg), ended = logged(TU_MSG_ENDED);
        ASSERT_TRUE(start_partner(steps));
        EXPECT_EQ(start_by_router(), zelnode::EXIT_UNDELIVERED) << zelnode_output << log();
        partner->wait(30000);
        EXPECT_EQ(logged(c.msg), before + 1) << log();
        EXPECT_EQ(logged(TU_MSG_ENDED), ended + c.ended) << log();
        EXPECT_NE(log().find(c.text), std::string::npos) << log();
        EXPECT_FALSE(deallocated_normally()) << partner->output();
        EXPECT_TRUE(still_queued(id));
        expect_task_gave_all_back();
    }
}

}  // namespace
