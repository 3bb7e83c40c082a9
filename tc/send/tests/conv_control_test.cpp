// DS_SEND_CONVERSATION_CONTROL on a real node: its table, and the send check
// against the control segment's exit flag, the task's stop request and the
// send-side registry flags of the connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/moxtstop_cc.h"
#include "tests/support/node_fixture.h"

namespace {

struct conv_control_test : ::testing::Test {
    zeltest::temp_node node;
    tws* t = nullptr;
    ts_tws* ws = nullptr;
    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        t = zeltest::attach_task(0, 0, sizeof(ts_tws));
        ASSERT_NE(t, nullptr);
        ws = ts_of(t);
    }
    void TearDown() override { zeltest::detach_task(t); }
    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
    void set(uint16_t state, int16_t exit_flag, uint16_t stop, uint16_t registry_flags) {
        t->conv_control_state = state;
        tc_set_exit_flag(t->ctl, exit_flag);
        co_header(t)->stop_request = stop;
        t->muid_seg->registry[0][0].registry_flags = registry_flags;
    }
};

constexpr uint16_t kStopNow = 2;
constexpr uint16_t kQuiesce = 1;

TEST_F(conv_control_test, follows_its_table) {
    const struct {
        uint16_t state;
        TC_EVENT input;
        int16_t exit_flag;
        uint16_t stop_request;
        uint16_t registry_flags;
        uint16_t new_state;
        TC_EVENT result;
        bool logs_stop;
    } rows[] = {
        // Inputs that only move the state.
        {1, TC_PARTNER_ENDS, 0, 0, 0, 3, 0, false},
        {1, TC_CC_RECEIVE, 0, 0, 0, 1, 0, false},
        {1, TC_CC_CRMU, 0, 0, 0, 1, 0, false},
        {1, TC_CC_DMU_DONE, 0, 0, 0, 2, 0, false},
        {2, TC_PARTNER_ENDS, 0, 0, 0, 3, 0, false},
        {2, TC_CC_RECEIVE, 0, 0, 0, 1, 0, false},
        {2, TC_CC_CRMU, 0, 0, 0, 1, 0, false},
        {3, TC_PARTNER_ENDS, 0, 0, 0, 3, 0, false},
        {3, TC_CC_RECEIVE, 0, 0, 0, 3, 0, false},
        {3, TC_CC_CRMU, 0, 0, 0, 1, 0, false},
        {3, TC_CC_DMU_DONE, 0, 0, 0, 3, 0, false},
        // They never look at the stop or the registry.
        {1, TC_CC_RECEIVE, kStopNow, 1, REG_RESYNCH_NEEDED, 1, 0, false},
        // The send check of state 1: everything, or control MUs only while quiescing.
        {1, TC_CC_SEND, 0, 0, 0, 1, TC_SEND_ALL, false},
        {1, TC_CC_SEND, kQuiesce, 0, 0, 1, TC_SEND_CMUS_ONLY, false},
        {1, TC_CC_SEND, 0, 0, REG_RESYNCH_CLAIMED, 1, TC_SEND_ALL, false},
        // State 2: this turn's distribution is done.
        {2, TC_CC_SEND, 0, 0, 0, 2, TC_SEND_CMUS_ONLY, false},
        {2, TC_CC_SEND, kQuiesce, 0, 0, 2, TC_SEND_CMUS_ONLY, false},
        // State 3: the partner asked to end, also while quiescing.
        {3, TC_CC_SEND, 0, 0, 0, 3, TC_PARTNER_ENDS, false},
        {3, TC_CC_SEND, kQuiesce, 0, 0, 3, TC_PARTNER_ENDS, false},
        // A stop comes first, the exit flag before the stop request; then a registry to reset.
        {1, TC_CC_SEND, kStopNow, 0, 0, 1, TC_STOP, true},
        {2, TC_CC_SEND, kStopNow, 0, 0, 2, TC_STOP, true},
        {3, TC_CC_SEND, kStopNow, 0, 0, 3, TC_STOP, true},
        {1, TC_CC_SEND, 0, 1, 0, 1, TC_STOP, false},
        {3, TC_CC_SEND, 0, 1, 0, 3, TC_STOP, false},
        {1, TC_CC_SEND, kStopNow, 1, REG_RESYNCH_NEEDED, 1, TC_STOP, true},
        {1, TC_CC_SEND, 0, 1, REG_NOT_INITIALISED, 1, TC_STOP, false},
        {1, TC_CC_SEND, 0, 0, REG_NOT_INITIALISED, 1, TC_RESYNCH_NEEDED, false},
        {1, TC_CC_SEND, kQuiesce, 0, REG_RESYNCH_NEEDED, 1, TC_RESYNCH_NEEDED, false},
        {2, TC_CC_SEND, 0, 0, REG_RESYNCH_NEEDED, 2, TC_RESYNCH_NEEDED, false},
        {3, TC_CC_SEND, 0, 0, REG_NOT_INITIALISED | REG_RESYNCH_CLAIMED, 3, TC_RESYNCH_NEEDED, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("state " + std::to_string(r.state) + " input " + std::to_string(r.input) + " exit flag " +
                     std::to_string(r.exit_flag) + " stop " + std::to_string(r.stop_request) + " registry " +
                     std::to_string(r.registry_flags));
        std::remove(node.path("log/node.log").c_str());
        set(r.state, r.exit_flag, r.stop_request, r.registry_flags);
        EXPECT_EQ(ts_conv_control(ws, r.input), r.result);
        EXPECT_EQ(t->conv_control_state, r.new_state);
        const std::string text = log();
        const size_t at = text.find("] 40521 ");
        EXPECT_EQ(at != std::string::npos, r.logs_stop) << text;
        if (at != std::string::npos) {
            EXPECT_NE(text.find("CONN0", at), std::string::npos) << text;
        }
        // The check reads the registry flags and leaves them as they were.
        EXPECT_EQ(t->muid_seg->registry[0][0].registry_flags, r.registry_flags);
    }
}

TEST_F(conv_control_test, one_distribution_per_send_turn_and_the_partners_end) {
    set(1, 0, 0, 0);
    const struct {
        TC_EVENT input;
        TC_EVENT result;
    } turn[] = {
        {TC_CC_SEND, TC_SEND_ALL},       {TC_CC_DMU_DONE, 0},        {TC_CC_SEND, TC_SEND_CMUS_ONLY},
        {TC_CC_SEND, TC_SEND_CMUS_ONLY}, {TC_CC_RECEIVE, 0},         {TC_CC_SEND, TC_SEND_ALL},
        {TC_PARTNER_ENDS, 0},            {TC_CC_SEND, TC_PARTNER_ENDS}, {TC_CC_RECEIVE, 0},
        {TC_CC_SEND, TC_PARTNER_ENDS},   {TC_CC_CRMU, 0},            {TC_CC_SEND, TC_SEND_ALL},
    };
    std::vector<TC_EVENT> got, want;
    for (const auto& s : turn) {
        got.push_back(ts_conv_control(ws, s.input));
        want.push_back(s.result);
    }
    EXPECT_EQ(got, want);
}

TEST_F(conv_control_test, what_the_machine_cannot_take_ends_the_process) {
    // A second completed distribution in one turn: not in the table.
    set(2, 0, 0, 0);
    EXPECT_EXIT((void)ts_conv_control(ws, TC_CC_DMU_DONE), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("] 40497 "), std::string::npos) << log();
    EXPECT_EQ(tc_get_shutdown(t->ctl), 1);
    tc_set_shutdown(t->ctl, 0);

    // A task bound to no connection has nothing to check a stop against.
    std::remove(node.path("log/node.log").c_str());
    set(1, kStopNow, 0, 0);
    t->conn = TC_NO_CONN;
    EXPECT_EXIT((void)ts_conv_control(ws, TC_CC_SEND), ::testing::ExitedWithCode(0), "");
    const std::string text = log();
    const size_t at = text.find("] 35845 ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("ts_conv_control", at), std::string::npos) << text;
    EXPECT_NE(text.find("moxtstop", at), std::string::npos) << text;
    t->conn = 0;

    // The node's shutdown flag ends the task at the next send check.
    set(1, 0, 0, 0);
    tc_set_shutdown(t->ctl, 1);
    EXPECT_EXIT((void)ts_conv_control(ws, TC_CC_SEND), ::testing::ExitedWithCode(0), "");
    tc_set_shutdown(t->ctl, 0);
}

}  // namespace
