// The frame in which every state machine of the transmission agents runs.
//
// A machine is data: a trace name, its number of states, a transition table
// of (state, input) -> (new state, action) rows written like the tables of
// its design, and its actions. The frame runs it step by step: look the
// state and input up, perform the action, take the next input the action
// handed back, until an action hands back none. An input the state does not
// list, or an action the machine does not define, is a broken machine:
// message 40497, and every transmission task of the node ends.
#pragma once

#include <cstdint>
#include <span>

#include "tc/common/tc_event.h"
#include "tc/common/tc_trace.h"

constexpr uint16_t FSM_NO_ACTION = 99;
constexpr uint32_t TC_MSG_FSM_ACTION_ERROR = 40496;   // logged by actions on error paths
constexpr uint32_t TC_MSG_FSM_INVALID = 40497;        // invalid state, input or action

struct fsm_row {
    uint16_t state;
    TC_EVENT input;
    uint16_t new_state;
    uint16_t action;
};

// What an action sees of the step it performs and what it hands back.
struct fsm_step {
    const char* machine;   // trace name, for the action's own logs
    uint16_t state;        // the state the step started in
    TC_EVENT input;
    uint16_t action;
    TC_EVENT next_input = TC_NO_INPUT;   // the machine's next input, 0 none
    TC_EVENT* result;                    // the machine's result (0 unless set)
};

template <typename W>
struct fsm_def {
    const char* name;
    uint16_t state_count;                          // states 1 to state_count exist
    std::span<const fsm_row> table;
    std::span<void (*const)(W* ws, fsm_step& step)> actions;   // action n is actions[n - 1]
    // A check that some machines make at every step, after the transition is
    // looked up and before its action runs: it may turn the step to another
    // new state and action (a stop that overrides the table). Null for most.
    void (*divert)(W* ws, uint16_t state, TC_EVENT input, uint16_t& new_state, uint16_t& action) = nullptr;
    // The name message 40497 gives the machine where its design names it
    // apart from its trace name; null: the trace name.
    const char* invalid_name = nullptr;
};

// Logs message 40496 for the step (the action's own error path).
void fsm_log_action_error(void* ws, const fsm_step& step);
// Logs message 40497 for the step and ends every transmission task.
[[noreturn]] void fsm_invalid(void* ws, const fsm_step& step);

// The two commonest actions: end the machine with result R, and the same
// after logging 40496 for the step.
template <typename W, TC_EVENT R>
void fsm_act_result(W*, fsm_step& step) {
    *step.result = R;
}
template <typename W, TC_EVENT R>
void fsm_act_log_result(W* ws, fsm_step& step) {
    fsm_log_action_error(ws, step);
    *step.result = R;
}

// One lookup: the row of (state, input), or null; *state_known says whether
// the machine has the state at all.
[[nodiscard]] const fsm_row* fsm_lookup(std::span<const fsm_row> table, uint16_t state_count, uint16_t state,
                          TC_EVENT input, bool* state_known);

// Runs the machine from `input`. `kept_state` is the workspace field of a
// machine that keeps its state between calls (it then takes one step per
// call); null for the others, which start in state 1 every call.
template <typename W>
[[nodiscard]] TC_EVENT fsm_run(W* ws, const fsm_def<W>& m, TC_EVENT input, uint16_t* kept_state = nullptr) {
    tc_scope fn(ws, m.name);
    uint16_t state = kept_state ? *kept_state : 1;
    TC_EVENT result = 0;
    while (input != TC_NO_INPUT) {
        tc_trace(ws, TC_TRC_STATE, m.name, "FSM %s entered", m.name);
        tc_trace(ws, TC_TRC_STATE, m.name, "  Current state = %d", state);
        tc_trace(ws, TC_TRC_STATE, m.name, "  Input = %d", input);
        bool state_known = false;
        const fsm_row* row = fsm_lookup(m.table, m.state_count, state, input, &state_known);
        uint16_t new_state = 1;
        uint16_t action = 0;
        if (row) {
            new_state = row->new_state;
            action = row->action;
            if (m.divert) m.divert(ws, state, input, new_state, action);
            tc_trace(ws, TC_TRC_STATE, m.name, "  new state = %d", new_state);
            tc_trace(ws, TC_TRC_STATE, m.name, "  action    = %d", action);
        } else {
            tc_trace(ws, TC_TRC_STATE, m.name, state_known ? "Bad state/event combination" : "Current State Invalid");
        }
        tc_trace(ws, TC_TRC_STATE, m.name, "End of FSM");
        tc_trace(ws, TC_TRC_STATE, m.name, "Perform action %d", action);
        fsm_step step{m.name, state, input, action, TC_NO_INPUT, &result};
        if (action != FSM_NO_ACTION) {
            if (action == 0 || action > m.actions.size() || !m.actions[action - 1u]) {
                tc_trace(ws, TC_TRC_STATE, m.name, "Invalid action code %d", action);
                if (m.invalid_name) step.machine = m.invalid_name;
                fsm_invalid(ws, step);
            }
            m.actions[action - 1u](ws, step);
        }
        tc_trace(ws, TC_TRC_STATE, m.name, "Change to new state %d", new_state);
        state = new_state;
        input = step.next_input;
        if (kept_state) break;   // kept-state machines take one input per call
    }
    if (kept_state) *kept_state = state;
    return fn.ret(result);
}
