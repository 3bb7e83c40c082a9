// The conversation manager against scripted conversation-layer results and
// turns, on a real test node: the order of allocation or acceptance, turns,
// idle checks and deallocation, the counts it raises, and how each ending
// deallocates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tc/common/tc_fsm.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrrcv.h"
#include "tc/receive/moxtrtop.h"
#include "tc/receive/tr_handlers.h"

namespace {

constexpr uint16_t kConn = 1;
constexpr uint16_t kRcv = 1;

std::vector<TC_EVENT> g_results;   // what the next scripted call answers, in order
size_t g_next = 0;
std::vector<std::string> g_calls;
TC_EVENT g_pending_after_receive = TC_CONV_OK;   // the indication a receive turn leaves pending

TC_EVENT next(const std::string& call) {
    g_calls.push_back(call);
    if (g_next >= g_results.size()) {
        ADD_FAILURE() << call << " past the end of the script";
        return TC_END_FAILED;
    }
    return g_results[g_next++];
}

}  // namespace

// The conversation layer and the turns, scripted.
TC_EVENT tu_allocate_conv(tr_tws*) { return next("allocate"); }
TC_EVENT tu_accept_conv(tr_tws* ws) {
    ws->tc.conn = kConn;
    return next("accept");
}
TC_EVENT tu_dealloc_conv(tr_tws*, TC_EVENT kind) {
    g_calls.push_back(kind == TC_END_NORMAL ? "dealloc normal" : kind == TC_END_ABEND ? "dealloc abend" : "dealloc ?");
    return TC_CONV_OK;
}
void tu_reject_conv(tr_tws*, uint16_t) { g_calls.push_back("reject"); }
const char* tu_cpic_rc(tr_tws*, CM_INT32) { return "CM_OK"; }
int WinCPICStartup(uint16_t, WCPICDATA*) { return 0; }
TC_EVENT tr_sending(tr_tws* ws, TC_EVENT input) {
    EXPECT_EQ(input, TC_SEND_CMUS);
    // The send manager runs only with nothing pending.
    EXPECT_EQ(ws->tr.pending_rcv_event, TC_CONV_OK);
    return next("send");
}
TC_EVENT tr_receiving(tr_tws* ws, TC_EVENT input) {
    EXPECT_EQ(input, TC_START);
    ws->tr.pending_rcv_event = g_pending_after_receive;
    return next("receive");
}

namespace {

struct manager_test : zeltest::node_task_test<kRcv> {
    tr_tws* rws = nullptr;
    void TearDown() override {
        if (rws) zeltest::detach_task(&rws->tc);
        node_task_test::TearDown();
    }
    // A fresh task: router starts are bound to CONN1 and counted by the
    // router already; attaches bind on acceptance.
    void run(TC_EVENT start, std::vector<TC_EVENT> results) {
        if (rws) zeltest::detach_task(&rws->tc);
        rws = reinterpret_cast<tr_tws*>(zeltest::attach_task(kRcv, kConn, sizeof(tr_tws)));
        ASSERT_NE(rws, nullptr);
        rws->tc.idle_state = 1;
        rws->tc.start_mode = start == TC_START_ROUTER ? 1 : 2;
        if (start == TC_START_PARTNER) rws->tc.conn = TC_NO_CONN;
        rws->tr.pending_rcv_event = TC_CONV_OK;
        g_results = std::move(results);
        g_next = 0;
        g_calls.clear();
        // The manager's result is not used.
        (void)tr_manager(rws, start);
        EXPECT_EQ(g_next, g_results.size()) << "results left unused";
    }
};

TEST_F(manager_test, turns_alternate_and_every_ending_deallocates_as_its_cause_allows) {
    using calls = std::vector<std::string>;
    const struct {
        const char* name;
        TC_EVENT start;
        std::vector<TC_EVENT> results;
        calls expected;
        size_t abend_logs;   // message 40496
    } cases[] = {
        {"router: allocation failed", TC_START_ROUTER, {TC_ALLOC_FAILED}, {"allocate"}, 1},
        {"router: allocation to be ended", TC_START_ROUTER, {TC_END_ABEND}, {"allocate", "dealloc abend"}, 1},
        // The router's task sends first; two turn-arounds without traffic
        // between them end the conversation.
        {"router: idle", TC_START_ROUTER, {TC_CONV_OK, TC_TURN_AROUND, TC_TURN_AROUND, TC_TURN_AROUND},
         {"allocate", "send", "receive", "send", "dealloc normal"}, 0},
        {"attach: accept failed", TC_START_PARTNER, {TC_ACCEPT_FAILED}, {"accept"}, 0},
        {"attach: accepted conversation to be ended", TC_START_PARTNER, {TC_END_ABEND}, {"accept", "dealloc abend"}, 0},
        {"attach: idle", TC_START_PARTNER, {TC_CONV_OK, TC_TURN_AROUND, TC_TURN_AROUND, TC_TURN_AROUND, TC_TURN_AROUND},
         {"accept", "receive", "send", "receive", "send", "dealloc normal"}, 0},
        {"receive turn lost the conversation", TC_START_PARTNER, {TC_CONV_OK, TC_END_FAILED}, {"accept", "receive"}, 0},
        {"receive turn abends", TC_START_PARTNER, {TC_CONV_OK, TC_END_ABEND},
         {"accept", "receive", "dealloc abend"}, 0},
        {"send turn abends", TC_START_PARTNER, {TC_CONV_OK, TC_TURN_AROUND, TC_END_ABEND},
         {"accept", "receive", "send", "dealloc abend"}, 0},
        {"send turn lost the conversation", TC_START_PARTNER, {TC_CONV_OK, TC_TURN_AROUND, TC_END_FAILED},
         {"accept", "receive", "send"}, 0},
        {"send turn ends the conversation", TC_START_PARTNER, {TC_CONV_OK, TC_TURN_AROUND, TC_END_NORMAL},
         {"accept", "receive", "send", "dealloc normal"}, 0},
        // Receiving is over: one more send turn, then the end.
        {"last send turn done", TC_START_PARTNER, {TC_CONV_OK, TC_RCV_END_AFTER_SEND, TC_TURN_AROUND},
         {"accept", "receive", "send", "dealloc normal"}, 0},
        {"last send turn found nothing", TC_START_PARTNER, {TC_CONV_OK, TC_RCV_END_AFTER_SEND, TC_END_NORMAL},
         {"accept", "receive", "send", "dealloc normal"}, 0},
        {"last send turn lost the conversation", TC_START_PARTNER,
         {TC_CONV_OK, TC_RCV_END_AFTER_SEND, TC_END_FAILED}, {"accept", "receive", "send"}, 0},
        // A send turn that failed (the partner's error signal among the
        // causes) leaves this side without the send right: a normal
        // deallocation would be refused there.
        {"last send turn failed", TC_START_PARTNER, {TC_CONV_OK, TC_RCV_END_AFTER_SEND, TC_END_ABEND},
         {"accept", "receive", "send", "dealloc abend"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = logged(TC_MSG_FSM_ACTION_ERROR);
        run(c.start, c.results);
        EXPECT_EQ(g_calls, c.expected);
        EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), before + c.abend_logs) << log();
    }
}

// The ending actions log the step they ended: the state the input arrived
// in, the action and the input.
TEST_F(manager_test, a_failed_allocation_logs_the_state_and_input_it_ended_on) {
    const struct {
        TC_EVENT outcome;
        const char* step;
    } cases[] = {
        {TC_ALLOC_FAILED, "action 5, state 2, input 28."},
        {TC_END_ABEND, "action 4, state 2, input 29."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        run(TC_START_ROUTER, {c.outcome});
        EXPECT_NE(log().find(std::string("State machine DS_RCV_MANAGER ended with an error: ") + c.step),
                  std::string::npos)
            << log();
    }
}

// A receive turn that ends right after a record which came with the send
// right or with the partner's deallocation leaves that indication pending.
TEST_F(manager_test, a_send_turn_takes_a_pending_send_right_and_is_skipped_after_the_partners_deallocation) {
    const struct {
        const char* name;
        TC_EVENT pending;
        TC_EVENT receive_result;
        std::vector<std::string> expected;
    } cases[] = {
        {"send right, error report queued", TC_TURN_AROUND, TC_TURN_AROUND,
         {"accept", "receive", "send", "dealloc abend"}},
        {"send right, receiving over", TC_TURN_AROUND, TC_RCV_END_AFTER_SEND,
         {"accept", "receive", "send", "dealloc abend"}},
        {"deallocated, error report queued", TC_PARTNER_DEALLOC, TC_TURN_AROUND, {"accept", "receive"}},
        {"deallocated, receiving over", TC_PARTNER_DEALLOC, TC_RCV_END_AFTER_SEND, {"accept", "receive"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_pending_after_receive = c.pending;
        const bool sends = c.pending == TC_TURN_AROUND;
        std::vector<TC_EVENT> results{TC_CONV_OK, c.receive_result};
        if (sends) results.push_back(TC_END_ABEND);
        run(TC_START_PARTNER, results);
        g_pending_after_receive = TC_CONV_OK;
        EXPECT_EQ(g_calls, c.expected);
    }
}

TEST_F(manager_test, the_conversation_is_counted_once_it_is_held_and_an_attach_counts_its_task) {
    const struct {
        const char* name;
        TC_EVENT start;
        TC_EVENT outcome;
        uint16_t tasks, conversations;
    } cases[] = {
        {"router allocated", TC_START_ROUTER, TC_CONV_OK, 0, 1},
        {"router not allocated", TC_START_ROUTER, TC_ALLOC_FAILED, 0, 0},
        {"attach accepted", TC_START_PARTNER, TC_CONV_OK, 1, 1},
        {"attach not accepted", TC_START_PARTNER, TC_ACCEPT_FAILED, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tc_conn_counts& counts = ws->ctl->conn[kConn].counts[kRcv];
        counts = {};
        std::vector<TC_EVENT> results{c.outcome};
        if (c.outcome == TC_CONV_OK) results.push_back(TC_END_FAILED);   // the first turn loses it
        run(c.start, results);
        EXPECT_EQ(counts.tasks, c.tasks);
        EXPECT_EQ(counts.conversations, c.conversations);
        EXPECT_EQ(rws->tr.task_counted, c.tasks);
        EXPECT_EQ(rws->tr.conv_counted, c.conversations);
    }
}

}  // namespace
