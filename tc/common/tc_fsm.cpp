// The state-machine frame's lookup and its reactions to a broken machine.
#include "tc/common/tc_fsm.h"

#include "tc/common/moxtucm2_services.h"

// Looks rows up for the frame by scanning the table in order, so the first match wins; null with
// *state_known true means the input is not listed, with false that the state lies outside 1 to
// state_count.
const fsm_row* fsm_lookup(std::span<const fsm_row> table, uint16_t state_count, uint16_t state, TC_EVENT input,
                          bool* state_known) {
    *state_known = state >= 1 && state <= state_count;
    if (!*state_known) return nullptr;
    for (const fsm_row& row : table)
        if (row.state == state && row.input == input) return &row;
    return nullptr;
}

void fsm_log_action_error(void* ws, const fsm_step& step) {
    co_log2(ws, TC_MSG_FSM_ACTION_ERROR, 0, 0, nullptr, "%s|%hd|%hd|%hd", step.machine, step.action, step.state,
            step.input);
}

void fsm_invalid(void* ws, const fsm_step& step) {
    co_log2(ws, TC_MSG_FSM_INVALID, 0, 0, nullptr, "%s|%hu|%hu|%hu", step.machine, step.action, step.state,
            step.input);
    // Comes after the log call, since fsm_invalid is declared never to return.
    tu_shutdown(static_cast<tws*>(ws));
}
