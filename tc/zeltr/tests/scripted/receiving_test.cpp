// The receiving machine against scripted receives, preparses and handlers,
// on a real test node's MU_ID lock table: which routine each unit reaches,
// which MU_ID is held while it runs, and what the turn answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/moxtrrcv.h"
#include "tc/receive/tr_handlers.h"
#include "tc/cpic/moxtufsm.h"

namespace {

// The task under test and the second task some tests attach both use this pair, so they share one
// row of the MU_ID lock table and can contend for the same MU_ID.
constexpr uint16_t kConn = 1;
constexpr uint16_t kRcv = 1;

// One step of the partner's side: what the receive gives, and for a record
// what the preparser finds and what its handler answers.
struct unit {
    // With anything but TC_CONV_OK there is no record, so the scripts leave the remaining fields
    // at their defaults, as in {TC_TURN_AROUND}.
    TC_EVENT received;
    TC_EVENT found = 0;          // preparser result
    int32_t mu_id = 0;
    TC_EVENT answer = 0;         // handler result
    // Negative means leave the workspace alone. 0 is a real replacement, so it cannot serve as the
    // default.
    int32_t mu_id_after = -1;    // the handler leaves another MU_ID in the workspace
    bool stops = false;          // the task is asked to stop while the handler runs
};

std::vector<unit> g_script;
// Index of the unit the next receive will give. After a turn it equals the number of units
// received, which run() compares with the script's length.
size_t g_next = 0;
// Index of the unit received last. The preparser and the handlers read their answers here, because
// g_next has already moved past that unit.
size_t g_current = 0;
std::vector<std::string> g_calls;   // "handler MU_ID locked-MU_IDs"

// Lists the MU_IDs locked for this connection and instance, whichever task holds them, in slot
// order and with a space before each: " 12 5", or an empty string when none is held. A slot
// holding 0 is free.
std::string locked(tr_tws* ws) {
    std::string s;
    for (int32_t m : tr_common(ws)->muid_seg->lock_table.slot[kConn][kRcv])
        if (m) s += " " + std::to_string(m);
    return s;
}

// Shared body of the scripted handlers. The call is recorded before the workspace is changed, so
// the entry shows the MU_ID the preparser found and the locks held on entry: "dmu 7 [ 7 ]" with a
// lock, "dmu 0 [ ]" without one.
TC_EVENT handled(tr_tws* ws, const char* name) {
    const unit& u = g_script.at(g_current);
    g_calls.push_back(std::string(name) + " " + std::to_string(tr_common(ws)->mu_id) + " [" + locked(ws) + " ]");
    if (u.mu_id_after >= 0) tr_common(ws)->mu_id = u.mu_id_after;
    // Nothing here or in run() takes the request back. A test that scripts a stop has to clear it
    // before its next turn.
    if (u.stops) co_header(ws)->stop_request = 1;
    return u.answer;
}

}  // namespace

// The routines the machine calls, scripted.
TC_EVENT tu_rcv_buf_mgr(tr_tws* ws, TC_EVENT input) {
    EXPECT_EQ(input, TC_RECEIVE);
    // A machine that receives more often than scripted fails the test, and the lost conversation
    // returned here makes it end the turn instead of asking again.
    if (g_next >= g_script.size()) {
        ADD_FAILURE() << "receive past the end of the script";
        return TC_CONV_FAILED;
    }
    g_current = g_next++;
    g_calls.push_back("receive");
    // A record gets a nonzero length and the other indications get none, so the workspace agrees
    // with the result returned.
    tr_common(ws)->data_length = g_script[g_current].received == TC_CONV_OK ? 10 : 0;
    return g_script[g_current].received;
}
TC_EVENT tr_preparser(tr_tws* ws) {
    // The workspace is where the machine finds the MU_ID to lock and where handled() reads the one
    // it records. The preparse itself leaves no entry in g_calls, so expected lists name receives
    // and handlers alone.
    tr_common(ws)->mu_id = g_script.at(g_current).mu_id;
    return g_script.at(g_current).found;
}
TC_EVENT tr_receive_dmu(tr_tws* ws, TC_EVENT input) {
    EXPECT_EQ(input, TC_RCV_DMU_START);
    return handled(ws, "dmu");
}
TC_EVENT tr_cqmu_handler(tr_tws* ws, TC_EVENT) { return handled(ws, "cqmu"); }
TC_EVENT tr_prmu_handler(tr_tws* ws, TC_EVENT) { return handled(ws, "prmu"); }
TC_EVENT tr_semu_handler(tr_tws* ws, TC_EVENT) { return handled(ws, "semu"); }
TC_EVENT tr_rrmu_handler(tr_tws* ws) { return handled(ws, "rrmu"); }
// Reached for a unit the preparser does not recognise. Such a unit has no MU_ID to lock, so its
// recorded call is "remu 0 [ ]".
TC_EVENT tr_send_err_remu(tr_tws* ws, TC_EVENT input) {
    EXPECT_EQ(input, TC_RCV_ERR_NO_MU_ID);
    return handled(ws, "remu");
}

namespace {

struct receiving_test : zeltest::node_task_test<kRcv> {
    tr_tws* rws = nullptr;
    void SetUp() override {
        node_task_test::SetUp();
        rws = reinterpret_cast<tr_tws*>(zeltest::attach_task(kRcv, kConn, sizeof(tr_tws)));
        ASSERT_NE(rws, nullptr);
        rws->tc.idle_state = 1;
    }
    void TearDown() override {
        // The task is attached to the node the base fixture set up, so it has to be detached
        // before the base takes that node down.
        zeltest::detach_task(&rws->tc);
        node_task_test::TearDown();
    }
    // Runs one turn and checks what holds for all scripts: the units were all received, and no
    // lock remains except those in left_locked, written as locked() writes them (" 12", with the
    // leading space). The task is not renewed, so its idle state, the exit flag and a stop request
    // carry over from one call to the next.
    TC_EVENT run(std::vector<unit> script, const std::string& left_locked = "") {
        g_script = std::move(script);
        g_next = g_current = 0;
        g_calls.clear();
        const TC_EVENT result = tr_receiving(rws, TC_START);
        // Catches a turn that ends too early; a turn that goes on too long is caught in
        // tu_rcv_buf_mgr.
        EXPECT_EQ(g_next, g_script.size()) << "units left unreceived";
        EXPECT_EQ(locked(rws), left_locked) << "locks left behind";
        return result;
    }
};

TEST_F(receiving_test, each_unit_class_reaches_its_routine_under_its_lock_and_the_turn_ends_as_the_unit_says) {
    const struct {
        const char* name;
        std::vector<unit> script;
        TC_EVENT result;
        std::vector<std::string> calls;
        // In this table a turn answering TC_END_ABEND or TC_RCV_END_AFTER_SEND logs one message,
        // while TC_TURN_AROUND and TC_END_FAILED log none: losing the conversation is not logged
        // as an error of the machine.
        size_t abend_logs;
    } cases[] = {
        {"send right at once", {{TC_TURN_AROUND}}, TC_TURN_AROUND, {"receive"}, 0},
        {"partner deallocated", {{TC_PARTNER_DEALLOC}}, TC_END_FAILED, {"receive"}, 0},
        {"conversation lost", {{TC_CONV_FAILED}}, TC_END_FAILED, {"receive"}, 0},
        {"protocol error", {{TC_PROTOCOL_ERROR}}, TC_END_ABEND, {"receive"}, 1},
        {"partner error, then receive again", {{TC_PARTNER_ERROR}, {TC_TURN_AROUND}}, TC_TURN_AROUND,
         {"receive", "receive"}, 0},
        {"DMU with MU_ID, then the turn",
         {{TC_CONV_OK, TC_RCV_GOT_DMU, 7, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}, TC_TURN_AROUND,
         {"receive", "dmu 7 [ 7 ]", "receive"}, 0},
        {"DMU without MU_ID takes no lock",
         {{TC_CONV_OK, TC_RCV_GOT_DMU, 0, TC_DMU_ENDED}, {TC_TURN_AROUND}}, TC_TURN_AROUND,
         {"receive", "dmu 0 [ ]", "receive"}, 0},
        {"DMU with an error report queued", {{TC_CONV_OK, TC_RCV_GOT_DMU, 8, TC_RCV_REPORT_QUEUED}}, TC_TURN_AROUND,
         {"receive", "dmu 8 [ 8 ]"}, 0},
        {"DMU refused after terminate", {{TC_CONV_OK, TC_RCV_GOT_DMU, 8, TC_PARTNER_ENDS}}, TC_RCV_END_AFTER_SEND,
         {"receive", "dmu 8 [ 8 ]"}, 1},
        {"DMU abend", {{TC_CONV_OK, TC_RCV_GOT_DMU, 8, TC_RCV_ABEND}}, TC_END_ABEND, {"receive", "dmu 8 [ 8 ]"}, 1},
        {"DMU lost the conversation", {{TC_CONV_OK, TC_RCV_GOT_DMU, 8, TC_CONV_FAILED}}, TC_END_FAILED,
         {"receive", "dmu 8 [ 8 ]"}, 0},
        {"DMU broke the protocol", {{TC_CONV_OK, TC_RCV_GOT_DMU, 8, TC_PROTOCOL_ERROR}}, TC_END_ABEND,
         {"receive", "dmu 8 [ 8 ]"}, 1},
        {"DMU refused by its MU_ID's state", {{TC_CONV_OK, TC_RCV_GOT_DMU, 8, TC_RCV_MU_ID_STATE_ERROR}},
         TC_RCV_END_AFTER_SEND, {"receive", "dmu 8 [ 8 ]"}, 1},
        {"CQMU", {{TC_CONV_OK, TC_RCV_GOT_CQMU, 9, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}, TC_TURN_AROUND,
         {"receive", "cqmu 9 [ 9 ]", "receive"}, 0},
        {"CQMU failed", {{TC_CONV_OK, TC_RCV_GOT_CQMU, 9, TC_RCV_CMU_FAILED}}, TC_END_ABEND,
         {"receive", "cqmu 9 [ 9 ]"}, 1},
        {"PRMU", {{TC_CONV_OK, TC_RCV_GOT_PRMU, 3, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}, TC_TURN_AROUND,
         {"receive", "prmu 3 [ 3 ]", "receive"}, 0},
        {"SEMU with MU_ID", {{TC_CONV_OK, TC_RCV_GOT_SEMU, 4, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}, TC_TURN_AROUND,
         {"receive", "semu 4 [ 4 ]", "receive"}, 0},
        {"SEMU without MU_ID", {{TC_CONV_OK, TC_RCV_GOT_SEMU, 0, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}, TC_TURN_AROUND,
         {"receive", "semu 0 [ ]", "receive"}, 0},
        {"SEMU failed", {{TC_CONV_OK, TC_RCV_GOT_SEMU, 4, TC_RCV_CMU_FAILED}}, TC_END_ABEND, {"receive", "semu 4 [ 4 ]"},
         1},
        {"RRMU without lock", {{TC_CONV_OK, TC_RCV_GOT_RRMU, 40, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}, TC_TURN_AROUND,
         {"receive", "rrmu 40 [ ]", "receive"}, 0},
        {"RRMU failed", {{TC_CONV_OK, TC_RCV_GOT_RRMU, 40, TC_RCV_CMU_FAILED}}, TC_END_ABEND, {"receive", "rrmu 40 [ ]"},
         1},
        {"unknown MU reported", {{TC_CONV_OK, TC_RCV_GOT_UNKNOWN, 0, TC_RCV_ERR_NO_MU_ID}}, TC_RCV_END_AFTER_SEND,
         {"receive", "remu 0 [ ]"}, 1},
        {"unknown MU, report failed", {{TC_CONV_OK, TC_RCV_GOT_UNKNOWN, 0, TC_CONV_FAILED}}, TC_END_FAILED,
         {"receive", "remu 0 [ ]"}, 0},
        {"unknown MU, report abends", {{TC_CONV_OK, TC_RCV_GOT_UNKNOWN, 0, TC_RCV_ABEND}}, TC_END_ABEND,
         {"receive", "remu 0 [ ]"}, 1},
        {"preparse failed", {{TC_CONV_OK, TC_RCV_PREPARSE_FAILED}}, TC_END_ABEND, {"receive"}, 1},
        // MU_IDs no registry entry can have: the unit breaks the protocol.
        {"CQMU with MU_ID 0", {{TC_CONV_OK, TC_RCV_GOT_CQMU, 0, TC_RCV_MU_DONE}}, TC_END_ABEND, {"receive"}, 1},
        {"PRMU with MU_ID 0", {{TC_CONV_OK, TC_RCV_GOT_PRMU, 0, TC_RCV_MU_DONE}}, TC_END_ABEND, {"receive"}, 1},
        {"DMU with a negative MU_ID", {{TC_CONV_OK, TC_RCV_GOT_DMU, -2, TC_RCV_MU_DONE}}, TC_END_ABEND, {"receive"},
         1},
        {"SEMU with a negative MU_ID", {{TC_CONV_OK, TC_RCV_GOT_SEMU, -1, TC_RCV_MU_DONE}}, TC_END_ABEND,
         {"receive"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one node log, so the messages are counted as a difference.
        const size_t before = logged(TC_MSG_FSM_ACTION_ERROR);
        EXPECT_EQ(run(c.script), c.result);
        // Shows the routing and the locking together. For a DMU with MU_ID 7 the list is
        // "receive", "dmu 7 [ 7 ]", "receive". For a CQMU with MU_ID 0 it is "receive" alone,
        // since the unit is rejected before its handler runs, although the script holds an answer
        // for it.
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), before + c.abend_logs) << log();
    }
}

// A handler that meets another MU_ID (the DMU machine receives further
// records itself) leaves it in the workspace: the lock taken is the one
// released, and the other MU_ID is never unlocked.
TEST_F(receiving_test, the_mu_id_released_is_the_one_locked_whatever_the_handler_leaves_behind) {
    // A second task on the same connection and instance holds MU_ID 12, the number the DMU and
    // PRMU handlers below leave in the workspace.
    tws* other = zeltest::attach_task(kRcv, kConn, sizeof(tr_tws));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(tu_muid_lock(other, kConn, kRcv, other->table_sema, 12, 0), 0);
    // After the DMU the workspace says 12 while the lock taken was 5. Releasing by the workspace
    // would free the other task's 12 and leave 5 locked, and the final list would not be " 12".
    // The SEMU repeats this with 0 left behind.
    EXPECT_EQ(run({{TC_CONV_OK, TC_RCV_GOT_DMU, 5, TC_RCV_MU_DONE, 12},
                   {TC_CONV_OK, TC_RCV_GOT_SEMU, 6, TC_RCV_MU_DONE, 0},
                   {TC_CONV_OK, TC_RCV_GOT_PRMU, 7, TC_RCV_MU_DONE, 12},
                   {TC_TURN_AROUND}},
                  " 12"),   // the other task's lock only
              TC_TURN_AROUND);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"receive", "dmu 5 [ 12 5 ]", "receive", "semu 6 [ 12 6 ]", "receive",
                                                 "prmu 7 [ 12 7 ]", "receive"}));
    // The list shows that 12 is still in the table; this refusal (1, where a lock that is taken
    // gives 0) shows that it still keeps another task out.
    EXPECT_EQ(tu_muid_lock(&rws->tc, kConn, kRcv, rws->tc.table_sema, 12, 0), 1);
    // Unlocking goes through the other task's workspace and semaphore, so it comes before the
    // detach.
    tu_muid_unlock(other, kConn, kRcv, other->table_sema, 12);
    zeltest::detach_task(other);
}

TEST_F(receiving_test, a_cqmu_for_a_mu_id_another_task_holds_is_ignored_and_receiving_goes_on) {
    tws* other = zeltest::attach_task(kRcv, kConn, sizeof(tr_tws));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(tu_muid_lock(other, kConn, kRcv, other->table_sema, 9, 0), 0);
    // MU_ID 9 cannot be locked, so the scripted TC_RCV_MU_DONE is never asked for: no "cqmu" call
    // is recorded and the next receive brings the send right. The lock left at the end is the
    // other task's.
    EXPECT_EQ(run({{TC_CONV_OK, TC_RCV_GOT_CQMU, 9, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}, " 9"), TC_TURN_AROUND);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"receive", "receive"}));
    tu_muid_unlock(other, kConn, kRcv, other->table_sema, 9);
    zeltest::detach_task(other);
}

// A turn that ends on a failure logs the step it ended in: the state the
// input arrived in, the ending action and the input.
TEST_F(receiving_test, an_ending_turn_logs_the_state_action_and_input_it_ended_on) {
    const struct {
        const char* name;
        std::vector<unit> script;
        // Compared as text with the end of the log message. Action 5 goes with turns that answer
        // TC_END_ABEND, action 11 with those that answer TC_RCV_END_AFTER_SEND.
        const char* step;
    } cases[] = {
        {"protocol error on receive", {{TC_PROTOCOL_ERROR}}, "action 5, state 2, input 8."},
        {"a unit that cannot be preparsed", {{TC_CONV_OK, TC_RCV_PREPARSE_FAILED}}, "action 5, state 3, input 1017."},
        {"DMU abend", {{TC_CONV_OK, TC_RCV_GOT_DMU, 8, TC_RCV_ABEND}}, "action 5, state 4, input 52."},
        {"DMU refused after terminate", {{TC_CONV_OK, TC_RCV_GOT_DMU, 8, TC_PARTNER_ENDS}},
         "action 11, state 4, input 53."},
        {"CQMU failed", {{TC_CONV_OK, TC_RCV_GOT_CQMU, 9, TC_RCV_CMU_FAILED}}, "action 5, state 5, input 45."},
        {"unknown MU reported", {{TC_CONV_OK, TC_RCV_GOT_UNKNOWN, 0, TC_RCV_ERR_NO_MU_ID}},
         "action 11, state 8, input 63."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.script);
        // The search covers the whole log, earlier cases included. It proves something for each
        // case because no two steps in the table are alike; a new case needs a step of its own.
        EXPECT_NE(log().find(std::string("State machine DS_RCV_RECEIVING ended with an error: ") + c.step),
                  std::string::npos)
            << log();
    }
}

// Received data units are reported to the idle detector; a bare send right
// or a partner's error signal is no traffic.
TEST_F(receiving_test, only_a_received_unit_counts_as_traffic_for_the_idle_detector) {
    const struct {
        const char* name;
        std::vector<unit> script;
        // 2 is the value set before the turn and left untouched; 1 means that traffic was reported
        // and the idle cycle count started over.
        uint16_t idle_state;
    } cases[] = {
        {"send right only", {{TC_TURN_AROUND}}, 2},
        {"partner error, then the send right", {{TC_PARTNER_ERROR}, {TC_TURN_AROUND}}, 2},
        {"a unit", {{TC_CONV_OK, TC_RCV_GOT_PRMU, 3, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, since the cases share one task and a unit changes the value.
        rws->tc.idle_state = 2;   // a cycle without traffic so far
        EXPECT_EQ(run(c.script), TC_TURN_AROUND);
        EXPECT_EQ(rws->tc.idle_state, c.idle_state);
    }
}

// The stop check runs before the first receive and after every handled
// unit: exit flag 2 or the task's stop request ends the turn abnormally;
// a quiesce request does not stop receiving.
TEST_F(receiving_test, a_stop_request_ends_the_turn_at_the_next_stop_check) {
    tc_set_exit_flag(rws->tc.ctl, 2);
    // The script is empty, so a receive before the stop check would fail the test.
    EXPECT_EQ(run({}), TC_END_ABEND);
    EXPECT_NE(log().find("DS_RCV_RECEIVING"), std::string::npos) << log();

    tc_set_exit_flag(rws->tc.ctl, 1);
    EXPECT_EQ(run({{TC_CONV_OK, TC_RCV_GOT_PRMU, 3, TC_RCV_MU_DONE}, {TC_TURN_AROUND}}), TC_TURN_AROUND);
    // Put back to 0 so that the next turn can be stopped by the task's own request alone.
    tc_set_exit_flag(rws->tc.ctl, 0);

    co_header(rws)->stop_request = 1;
    EXPECT_EQ(run({}), TC_END_ABEND);
    co_header(rws)->stop_request = 0;
}

// A stop asked for while a unit is handled is seen at the stop check that
// follows the unit, before anything more is received.
TEST_F(receiving_test, a_stop_asked_for_while_a_unit_is_handled_ends_the_turn_before_the_next_receive) {
    const struct {
        const char* name;
        // The -1 keeps the MU_ID in the workspace and is written out just to reach the last field,
        // the stop. No send right follows in the script, so a second receive would fail the test.
        unit u;
        std::string call;
    } cases[] = {
        {"DMU done", {TC_CONV_OK, TC_RCV_GOT_DMU, 7, TC_RCV_MU_DONE, -1, true}, "dmu 7 [ 7 ]"},
        {"DMU ended", {TC_CONV_OK, TC_RCV_GOT_DMU, 7, TC_DMU_ENDED, -1, true}, "dmu 7 [ 7 ]"},
        {"CQMU", {TC_CONV_OK, TC_RCV_GOT_CQMU, 9, TC_RCV_MU_DONE, -1, true}, "cqmu 9 [ 9 ]"},
        {"PRMU", {TC_CONV_OK, TC_RCV_GOT_PRMU, 3, TC_RCV_MU_DONE, -1, true}, "prmu 3 [ 3 ]"},
        {"SEMU", {TC_CONV_OK, TC_RCV_GOT_SEMU, 4, TC_RCV_MU_DONE, -1, true}, "semu 4 [ 4 ]"},
        {"RRMU", {TC_CONV_OK, TC_RCV_GOT_RRMU, 40, TC_RCV_MU_DONE, -1, true}, "rrmu 40 [ ]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = logged(TC_MSG_FSM_ACTION_ERROR);
        EXPECT_EQ(run({c.u}), TC_END_ABEND);
        // Left set, it would end the next case's turn at the first stop check, with no calls
        // recorded.
        co_header(rws)->stop_request = 0;
        EXPECT_EQ(g_calls, (std::vector<std::string>{"receive", c.call}));
        // The stop is logged once, and run() has already checked that the unit's lock was released
        // despite it.
        EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), before + 1) << log();
    }
    // Checked once after the loop because the step is the same whichever unit came before: the
    // turn ends in the stop check's state, not in the handler's.
    EXPECT_NE(log().find("ended with an error: action 5, state 10, input 43."), std::string::npos) << log();
}

}  // namespace
