// The send turn against a scripted conversation layer, on a real test
// node's control-MU queue: which units go out in which order, which stay
// queued after a failed send, the quiesce CRMU once per task, and what the
// turn answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/tc_fsm.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/tr_handlers.h"

namespace {

constexpr uint16_t kConn = 1;
constexpr uint16_t kRcv = 1;

using bytes = std::vector<uint8_t>;

std::vector<TC_EVENT> g_answers;   // what each send answers, in order
size_t g_next = 0;
std::vector<bytes> g_sent;         // what each send was given
std::function<void()> g_during_send;   // runs inside the next send, once

// The quiesce CRMU as the partner expects it: LL 7, X'157A', the
// Indicator_Flags subfield with the terminate bit, and no MU_ID.
const bytes kQuiesceCrmu = {0x00, 0x07, 0x15, 0x7A, 0x03, 0x01, 0x10};

}  // namespace

// The send the machine calls, scripted: it takes the data buffer and
// answers what the script says.
TC_EVENT tu_send_conv_mgr(tr_tws* ws, TC_EVENT input) {
    EXPECT_EQ(input, TC_SEND);
    tws* t = tr_common(ws);
    g_sent.emplace_back(t->data_buffer, t->data_buffer + t->data_length);
    t->data_length = 0;
    if (g_during_send) {
        auto during = std::move(g_during_send);
        g_during_send = nullptr;
        during();
    }
    if (g_next >= g_answers.size()) {
        ADD_FAILURE() << "send past the end of the script";
        return TC_CONV_FAILED;
    }
    return g_answers[g_next++];
}

namespace {

struct sending_test : zeltest::node_task_test<kRcv> {
    tr_tws* rws = nullptr;
    void SetUp() override {
        node_task_test::SetUp();
        rws = reinterpret_cast<tr_tws*>(zeltest::attach_task(kRcv, kConn, sizeof(tr_tws)));
        ASSERT_NE(rws, nullptr);
    }
    void TearDown() override {
        zeltest::detach_task(&rws->tc);
        node_task_test::TearDown();
    }
    void queue(const bytes& unit) {
        tws* t = tr_common(rws);
        ASSERT_EQ(tu_cmuq_write(t, kConn, kRcv, t->table_sema, 0, static_cast<uint16_t>(unit.size()), unit.data(), -1),
                  TC_STEP_DONE);
    }
    // The units still queued, in queue order (reading them marks them read).
    std::vector<bytes> queued() {
        tws* t = tr_common(rws);
        std::vector<bytes> out;
        uint8_t buffer[TC_CMU_MAX];
        uint16_t length = 0;
        int32_t index = -1;
        while (tu_cmuq_read(t, kConn, kRcv, t->table_sema, &length, buffer, &index) == TC_STEP_DONE)
            out.emplace_back(buffer, buffer + length);
        return out;
    }
    TC_EVENT run(std::vector<TC_EVENT> answers) {
        g_answers = std::move(answers);
        g_next = 0;
        g_sent.clear();
        const TC_EVENT result = tr_sending(rws, TC_SEND_CMUS);
        EXPECT_EQ(g_next, g_answers.size()) << "scripted sends not made";
        return result;
    }
};

const bytes kUnitA = {0x00, 0x0B, 0x15, 0x7A, 0x03, 0x01, 0x00, 0x06, 0x03, 0x00, 0x01};
const bytes kUnitB = {0x00, 0x0B, 0x15, 0x7A, 0x03, 0x01, 0x00, 0x06, 0x03, 0x00, 0x02};
const bytes kUnitC = {0x00, 0x0B, 0x15, 0x7A, 0x03, 0x01, 0x00, 0x06, 0x03, 0x00, 0x03};

// Units go in queue order, one per send; a failed send leaves its unit and
// every later one queued, and the turn ends as the failure says.
TEST_F(sending_test, queued_units_go_in_order_and_a_failed_send_leaves_its_unit_queued) {
    const struct {
        const char* name;
        std::vector<TC_EVENT> answers;
        TC_EVENT result;
        std::vector<bytes> sent;
        std::vector<bytes> left;
        size_t abend_logs;
    } cases[] = {
        {"all sent", {TC_CONV_OK, TC_CONV_OK, TC_CONV_OK}, TC_TURN_AROUND, {kUnitA, kUnitB, kUnitC}, {}, 0},
        {"partner error on the second", {TC_CONV_OK, TC_PARTNER_ERROR}, TC_END_ABEND, {kUnitA, kUnitB},
         {kUnitB, kUnitC}, 1},
        {"protocol error on the third", {TC_CONV_OK, TC_CONV_OK, TC_PROTOCOL_ERROR}, TC_END_ABEND,
         {kUnitA, kUnitB, kUnitC}, {kUnitC}, 1},
        {"conversation lost on the first", {TC_CONV_FAILED}, TC_END_FAILED, {kUnitA}, {kUnitA, kUnitB, kUnitC}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bytes& u : {kUnitA, kUnitB, kUnitC}) queue(u);
        const size_t before = logged(TC_MSG_FSM_ACTION_ERROR);
        EXPECT_EQ(run(c.answers), c.result);
        EXPECT_EQ(g_sent, c.sent);
        EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), before + c.abend_logs) << log();
        EXPECT_EQ(queued(), c.left);
        tu_cmuq_purge(&rws->tc, kConn, kRcv, rws->tc.table_sema);
        EXPECT_EQ(rws->tc.cmuq_index, TC_NO_ENTRY);
    }
}

// A unit another task of the connection queues while the turn sends is sent
// by the same turn: the queue is drained, not a snapshot of it.
TEST_F(sending_test, a_unit_queued_while_the_turn_sends_goes_out_in_the_same_turn) {
    queue(kUnitA);
    g_answers = {TC_CONV_OK, TC_CONV_OK};
    g_next = 0;
    g_sent.clear();
    tws* other = zeltest::attach_task(kRcv, kConn, sizeof(tr_tws));
    ASSERT_NE(other, nullptr);
    g_during_send = [other] {
        EXPECT_EQ(tu_cmuq_write(other, kConn, kRcv, other->table_sema, 0, static_cast<uint16_t>(kUnitB.size()),
                                kUnitB.data(), -1),
                  TC_STEP_DONE);
    };
    EXPECT_EQ(tr_sending(rws, TC_SEND_CMUS), TC_TURN_AROUND);
    EXPECT_EQ(g_sent, (std::vector<bytes>{kUnitA, kUnitB}));
    EXPECT_TRUE(queued().empty());
    zeltest::detach_task(other);
}

// The sent traffic keeps the idle detector awake; an empty turn does not.
TEST_F(sending_test, only_a_sent_unit_counts_as_traffic_for_the_idle_detector) {
    rws->tc.idle_state = 2;
    EXPECT_EQ(run({}), TC_TURN_AROUND);
    EXPECT_EQ(rws->tc.idle_state, 2);
    queue(kUnitA);
    EXPECT_EQ(run({TC_CONV_OK}), TC_TURN_AROUND);
    EXPECT_EQ(rws->tc.idle_state, 1);
}

// Exit flag 2 or the task's stop request: nothing is read or sent, the
// units stay queued, and the turn ends abnormally at the stop check.
TEST_F(sending_test, a_stop_request_sends_nothing_and_leaves_the_queue_as_it_was) {
    for (int how = 0; how < 2; ++how) {
        SCOPED_TRACE(how == 0 ? "exit flag 2" : "stop request");
        queue(kUnitA);
        if (how == 0) tc_set_exit_flag(rws->tc.ctl, 2);
        else co_header(rws)->stop_request = 1;
        EXPECT_EQ(run({}), TC_END_ABEND);
        EXPECT_TRUE(g_sent.empty());
        EXPECT_NE(log().find("State machine DS_RCV_SENDING ended with an error: action 9, state 8, input 43."),
                  std::string::npos)
            << log();
        EXPECT_EQ(queued(), (std::vector<bytes>{kUnitA}));
        tc_set_exit_flag(rws->tc.ctl, 0);
        co_header(rws)->stop_request = 0;
        tu_cmuq_purge(&rws->tc, kConn, kRcv, rws->tc.table_sema);
    }
}

// Under quiesce the terminate CRMU follows the queued units, once per task
// whatever its send gives; a turn without quiesce sends none.
TEST_F(sending_test, the_quiesce_crmu_goes_once_per_task_after_the_queued_units) {
    EXPECT_EQ(run({}), TC_TURN_AROUND);
    EXPECT_TRUE(g_sent.empty());

    tc_set_exit_flag(rws->tc.ctl, 1);
    queue(kUnitA);
    EXPECT_EQ(run({TC_CONV_OK, TC_CONV_OK}), TC_TURN_AROUND);
    EXPECT_EQ(g_sent, (std::vector<bytes>{kUnitA, kQuiesceCrmu}));
    EXPECT_EQ(rws->tr.terminate_sent, 1);

    queue(kUnitB);
    EXPECT_EQ(run({TC_CONV_OK}), TC_TURN_AROUND);
    EXPECT_EQ(g_sent, (std::vector<bytes>{kUnitB}));
}

TEST_F(sending_test, a_failed_quiesce_crmu_is_not_sent_again) {
    const struct {
        const char* name;
        TC_EVENT answer;
        TC_EVENT result;
    } cases[] = {
        {"conversation lost", TC_CONV_FAILED, TC_END_FAILED},
        {"partner error", TC_PARTNER_ERROR, TC_END_ABEND},
        {"protocol error", TC_PROTOCOL_ERROR, TC_END_ABEND},
    };
    tc_set_exit_flag(rws->tc.ctl, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rws->tr.terminate_sent = 0;
        EXPECT_EQ(run({c.answer}), c.result);
        EXPECT_EQ(g_sent, (std::vector<bytes>{kQuiesceCrmu}));
        EXPECT_EQ(rws->tr.terminate_sent, 1);
        EXPECT_EQ(run({}), TC_TURN_AROUND);
        EXPECT_TRUE(g_sent.empty());
    }
    EXPECT_NE(log().find("State machine DS_RCV_SENDING ended with an error: action 9, state 7, input 7."),
              std::string::npos)
        << log();
}

}  // namespace
