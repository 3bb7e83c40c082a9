// DS_SEND_CONVERSATION_CONTROL: what a send turn may still send. One
// completed distribution per turn; control MUs only while the node quiesces
// or once this turn's distribution is done; the end of the conversation when
// the partner asked for it; a stop or a pending MU_ID resynchronisation
// before anything else. The machine keeps its state in the workspace's
// conv_control_state (1 at start-up) and takes one input per call.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

// States of the conversation control.
constexpr uint16_t TS_CC_MAY_SEND = 1;      // the turn may still send a distribution
constexpr uint16_t TS_CC_DMU_SENT = 2;      // this turn's distribution is complete
constexpr uint16_t TS_CC_PARTNER_ENDS = 3;  // the partner asked to end the conversation

constexpr uint32_t TS_MSG_EXIT_FLAG_STOP = 40521;   // "%s|%hu|%hd"

// Inputs: TC_CC_SEND before each step of a send turn, answered with
// TC_SEND_ALL, TC_SEND_CMUS_ONLY, TC_PARTNER_ENDS, TC_RESYNCH_NEEDED or
// TC_STOP; TC_CC_RECEIVE, TC_CC_CRMU, TC_CC_DMU_DONE and TC_PARTNER_ENDS only
// move the state and return 0. An input the current state does not list
// ends every transmission task of the node.
[[nodiscard]] TC_EVENT ts_conv_control(ts_tws* ws, TC_EVENT input);
