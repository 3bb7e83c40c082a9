// The state-machine frame: lookup, next inputs, kept state and broken machines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/zelco/task_state.h"
#include "tc/common/tc_fsm.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace {

struct fsm_ws {
    tws base;
    std::string steps;   // what the actions did, in order
};

// A small machine: START (1) in state 1 goes to state 2 and asks for input
// 2; input 2 in state 2 sets the result 23 and stops. Input 4 in state 1
// runs action 99; input 5 in state 1 names an action that does not exist.
void act_first(fsm_ws* ws, fsm_step& step) {
    ws->steps += "a1 ";
    step.next_input = 2;
}
void act_second(fsm_ws* ws, fsm_step& step) {
    ws->steps += "a2 ";
    *step.result = 23;
}
constexpr fsm_row kRows[] = {
    {1, 1, 2, 1},
    {2, 2, 1, 2},
    {1, 4, 2, FSM_NO_ACTION},
    {1, 5, 1, 7},
};
void (*const kActions[])(fsm_ws*, fsm_step&) = {act_first, act_second};
const fsm_def<fsm_ws> kMachine{"TEST_MACHINE", 2, kRows, kActions};

struct fsm_test : ::testing::Test {
    zeltest::temp_node node;
    fsm_ws* ws = nullptr;
    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        ws = reinterpret_cast<fsm_ws*>(zeltest::attach_task(0, 0, sizeof(fsm_ws)));
        ASSERT_NE(ws, nullptr);
        new (&ws->steps) std::string();
    }
    void TearDown() override {
        ws->steps.~basic_string();
        zeltest::detach_task(&ws->base);
    }
    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
};

TEST_F(fsm_test, a_run_follows_next_inputs_until_none_and_returns_the_result) {
    EXPECT_EQ(fsm_run(ws, kMachine, TC_START), 23);
    EXPECT_EQ(ws->steps, "a1 a2 ");
}

TEST_F(fsm_test, action_99_does_nothing_and_the_result_stays_0) {
    EXPECT_EQ(fsm_run(ws, kMachine, 4), 0);
    EXPECT_EQ(ws->steps, "");
}

TEST_F(fsm_test, a_kept_state_machine_takes_one_input_per_call) {
    uint16_t state = 1;
    EXPECT_EQ(fsm_run(ws, kMachine, TC_START, &state), 0);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(ws->steps, "a1 ");  // the next input it handed back is not taken
    EXPECT_EQ(fsm_run(ws, kMachine, 2, &state), 23);
    EXPECT_EQ(state, 1);
}

TEST_F(fsm_test, an_input_the_state_does_not_list_ends_every_task_with_40497) {
    EXPECT_EXIT((void)fsm_run(ws, kMachine, 9), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("] 40497 "), std::string::npos) << log();
    EXPECT_NE(log().find("TEST_MACHINE"), std::string::npos) << log();
    EXPECT_NE(log().find("] 40494 "), std::string::npos) << log();
    EXPECT_EQ(tc_get_shutdown(ws->base.ctl), 1);
}

TEST_F(fsm_test, an_undefined_action_and_an_unknown_state_are_broken_machines_too) {
    EXPECT_EXIT((void)fsm_run(ws, kMachine, 5), ::testing::ExitedWithCode(0), "");
    uint16_t state = 7;
    EXPECT_EXIT((void)fsm_run(ws, kMachine, TC_START, &state), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("action 7 in state 1 for input 5"), std::string::npos) << log();
    EXPECT_NE(log().find("action 0 in state 7 for input 1"), std::string::npos) << log();
}

TEST_F(fsm_test, traces_show_each_step_once_and_entry_and_exit_once) {
    EXPECT_EXIT(
        {
            setenv("ZEL_TRACE", "29:3,39:0", 1);
            zelco::reload_trace_settings();
            // Expected to end the process.
            (void)fsm_run(ws, kMachine, TC_START);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    std::string traces;
    for (const auto& f : std::filesystem::directory_iterator(node.path("trace")))
        traces += zeltest::read_file(f.path());
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = traces.find(what); at != std::string::npos; at = traces.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("FSM TEST_MACHINE entered"), 2u) << traces;
    EXPECT_EQ(count(">>>>>>>>>> ENTRY"), 1u) << traces;
    EXPECT_EQ(count("return data = 17"), 1u) << traces;   // 23 in hexadecimal
    EXPECT_EQ(count("<<<<<<<<<< EXIT"), 1u) << traces;
}

}  // namespace

namespace {

// A machine whose check turns the step of input 2 in state 2 to a new
// state and action of its own choosing, and sees every other step pass.
void divert_second(fsm_ws* ws, uint16_t state, TC_EVENT input, uint16_t& new_state, uint16_t& action) {
    ws->steps += "check(" + std::to_string(state) + "," + std::to_string(input) + ") ";
    if (state == 2 && input == 2) {
        new_state = 1;
        action = 3;
    }
}
void act_diverted(fsm_ws* ws, fsm_step& step) {
    ws->steps += "a3 ";
    *step.result = 22;
}
void (*const kDivertActions[])(fsm_ws*, fsm_step&) = {act_first, act_second, act_diverted};
const fsm_def<fsm_ws> kDivertMachine{"TEST_DIVERT", 2, kRows, kDivertActions, divert_second};

TEST_F(fsm_test, a_check_before_each_action_may_turn_the_step_elsewhere) {
    EXPECT_EQ(fsm_run(ws, kDivertMachine, TC_START), 22);
    EXPECT_EQ(ws->steps, "check(1,1) a1 check(2,2) a3 ");
}

}  // namespace
