// IDLE_DETECTOR as a table in the common machine frame, with its state kept
// in the workspace: two turn-arounds in a row with no traffic marked between
// them end the conversation.
#include "tc/common/idle_detector.h"

#include "tc/common/tc_fsm.h"

namespace {

constexpr uint16_t kIdleStates = 2;   // 1 traffic seen, 2 one turn-around without traffic

void act_turn_around(tws*, fsm_step& step) { *step.result = TC_TURN_AROUND; }
void act_end(tws*, fsm_step& step) { *step.result = TC_END_NORMAL; }

constexpr fsm_row kRows[] = {
    {1, TC_SENT, 1, FSM_NO_ACTION},
    {1, TC_RECEIVED, 1, FSM_NO_ACTION},
    {1, TC_TURN_AROUND, 2, 1},
    {2, TC_SENT, 1, FSM_NO_ACTION},
    {2, TC_RECEIVED, 1, FSM_NO_ACTION},
    {2, TC_TURN_AROUND, 1, 2},
};
void (*const kActions[])(tws*, fsm_step&) = {act_turn_around, act_end};
const fsm_def<tws> kIdleDetector{"IDLE_DETECTOR", kIdleStates, kRows, kActions};

}  // namespace

TC_EVENT tu_idle_detector(tws* ws, TC_EVENT input) { return fsm_run(ws, kIdleDetector, input, &ws->idle_state); }
