// What the router's start makes of its agent's run: the node's state for the
// agent's connection read before and after it (the flags, the hold, the
// distributions queued and where their MU_IDs stand, the reports handed to
// routing, the distributions it ended without a report), judged with the
// agent's exit status. The state decides; the agent's log lines only
// explain, so a log that could not take them changes the words, never the
// verdict.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tc/common/shared_state.h"
#include "tc/common/unreported_ends.h"

namespace zelnode {

// One distribution (or report) queued on the connection for sending.
struct queued_dist {
    uint16_t sl_id = TC_NO_ELEMENT;
    uint16_t ready = 0;          // TX_READY_STATE
    bool retry_timer = false;    // its transmission entry waits on its timer
    int32_t mu_id = 0;           // 0: none
    uint16_t mu_state = 0;       // MUID_STATE of mu_id
};

// A MU_ID of the connection's receive side left in the middle of its unit.
struct open_reception {
    int32_t mu_id = 0;
    uint16_t state = 0;
    int16_t instance = 0;
    bool operator==(const open_reception&) const = default;
};

// A report that a send agent made of a distribution it terminated.
struct made_report {
    uint16_t about = TC_NO_ELEMENT;   // the distribution's secure-list entry
    bool partner_refused = false;     // it carries the partner's own condition report
};

struct run_snapshot {
    std::string error;   // why it could not be read; then nothing else holds
    int16_t exit_flag = 0;
    uint16_t shutdown = 0;
    uint16_t hold_type = 0;
    uint16_t registry_flags = 0;   // the direction's
    uint32_t failed_alloc = 0;     // the direction's last failed allocation, seconds
    std::vector<queued_dist> dists;              // send side
    std::vector<open_reception> receptions;      // receive side
    std::vector<uint16_t> notices;               // routing notices
    std::vector<made_report> reports;            // after the run: reports of listed distributions
    tc_unreported_ends ended_unreported;         // send side: the connection's ends without a report
};

// Reads the connection's state for an agent of direction `dir`. `before`,
// when given, is the snapshot taken before the run: the reports routed
// since then that name one of its distributions are read too.
[[nodiscard]] run_snapshot read_run_snapshot(const std::string& node, uint16_t conn, TC_DIRECTION dir,
                                             const run_snapshot* before = nullptr);

// Everything the verdict is made of.
struct agent_run {
    std::string node, task, conn_name, symdest;
    TC_DIRECTION dir = TC_DIRECTION::SEND;
    pid_t pid = 0;
    int status = 0;       // the agent's wait status
    off_t log_from = 0;   // where the agent's lines begin in the node's log
    run_snapshot before, after;
};

// Prints on standard error what went wrong and the command that continues
// it, and returns zelnode's exit status (EXIT_DONE only when every
// distribution the agent took went, or was answered by the partner).
[[nodiscard]] int judge_agent_run(const agent_run& run);

}  // namespace zelnode
