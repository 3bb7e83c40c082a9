// IDLE_DETECTOR: two turn-arounds without traffic between them end the
// conversation; an input it does not know ends every transmission task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tc/common/idle_detector.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace {

// Checks tu_idle_detector against a table of input sequences and against inputs that end the task.
// The state lives in ws->idle_state, so each case sets it first, then feeds the inputs and
// compares the returned events and the state left behind. The fixture supplies ws and the node
// whose log and shutdown flag the second test reads.
struct idle_test : zeltest::node_task_test<0> {};

struct idle_case {
    const char* name;
    uint16_t start_state;
    std::vector<TC_EVENT> inputs;
    std::vector<TC_EVENT> results;   // for TC_TURN_AROUND inputs; others must give 0
    uint16_t end_state;
};

TEST_F(idle_test, follows_its_table) {
    const idle_case cases[] = {
        {"turn-around once continues", 1, {TC_TURN_AROUND}, {TC_TURN_AROUND}, 2},
        {"twice in a row ends", 1, {TC_TURN_AROUND, TC_TURN_AROUND}, {TC_TURN_AROUND, TC_END_NORMAL}, 1},
        {"sent traffic between keeps it going", 1,
         {TC_TURN_AROUND, TC_SENT, TC_TURN_AROUND}, {TC_TURN_AROUND, TC_TURN_AROUND}, 2},
        {"received traffic between keeps it going", 1,
         {TC_TURN_AROUND, TC_RECEIVED, TC_TURN_AROUND, TC_TURN_AROUND}, {TC_TURN_AROUND, TC_TURN_AROUND, TC_END_NORMAL}, 1},
        {"traffic in state 1 stays in 1", 1, {TC_SENT, TC_RECEIVED}, {}, 1},
        {"the state is kept between conversations", 2, {TC_TURN_AROUND}, {TC_END_NORMAL}, 1},
    };
    for (const idle_case& c : cases) {
        SCOPED_TRACE(c.name);
        ws->idle_state = c.start_state;
        std::vector<TC_EVENT> results;
        // Sent or received traffic puts the state back to 1. In the row with sent traffic the
        // state goes 1, 2, 1, 2, so both turn-arounds continue; without that traffic the second
        // would meet state 2 and end.
        for (TC_EVENT input : c.inputs) {
            TC_EVENT r = tu_idle_detector(ws, input);
            if (input == TC_TURN_AROUND)
                results.push_back(r);
            else
                EXPECT_EQ(r, 0);
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(ws->idle_state, c.end_state);
    }
}

TEST_F(idle_test, an_unknown_input_or_state_ends_every_transmission_task) {
    const struct {
        uint16_t state;
        TC_EVENT input;
    } cases[] = {{1, TC_SEND}, {2, TC_CONV_OK}, {3, TC_TURN_AROUND}};
    for (const auto& c : cases) {
        ws->idle_state = c.state;
        // The call runs in a child process, so the test outlives its exit; the log file and the
        // shutdown flag carry the effects back to the parent.
        EXPECT_EXIT(tu_idle_detector(ws, c.input), ::testing::ExitedWithCode(0), "");
        const std::string log = zeltest::read_file(node.path("log/node.log"));
        const std::string expected = "IDLE_DETECTOR met invalid action 0 in state " + std::to_string(c.state) +
                                     " for input " + std::to_string(c.input);
        EXPECT_NE(log.find("] 40497 "), std::string::npos) << log;
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
        EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
        // Cleared so that the next case has to set the flag itself.
        tc_set_shutdown(ws->ctl, 0);
    }
}

}  // namespace
