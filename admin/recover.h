// The node services' recovery after a transmission task has ended: what the
// task held and did not give back is given back, then the node check runs
// with repair. The router and the TCP listener run it after each child they
// started has ended; `zelnode recover` runs it for a person. See recover.cpp
// for how the services judge what a dead task held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tc/common/shared_state.h"
#include "tc/common/tws.h"

namespace zelnode {

// A task that a service started and that has now ended.
struct ended_task {
    int wait_status = 0;             // as waitpid gave it
    // A router start: the connection whose task count and the direction
    // whose node total the router raised before it started the task.
    bool router_counted = false;
    uint16_t conn = TC_NO_CONN;
    TC_DIRECTION dir = TC_DIRECTION::SEND;
    // Its process: a service frees only the token slot this process
    // claimed, so that what it judges from that slot is its own task's.
    pid_t pid = 0;
};

// Whether the task ended by itself with an exit status (killed tasks did not).
[[nodiscard]] bool ended_by_signal(int wait_status);

// The recovery after `task` ended; one line per thing given back goes to
// `done`. Returns "" or what went wrong. Nothing is done for a task that
// ended normally and left nothing behind, so it may run after every end.
[[nodiscard]] std::string recover_after_end(const std::string& node, const ended_task& task, std::vector<std::string>& done);

// Before the router or the listener starts a send agent (TC_NO_CONN: for
// any connection) and after every task's end: on a connection where no task
// lives, what ended tasks left is given back and each MU_ID in doubt (sent
// or queried, its report lost with its conversation) gets its CQMU. One line
// per thing done goes to `done`; "" or what went wrong.
std::string query_in_doubt(const std::string& node, uint16_t conn, std::vector<std::string>& done);
// The same, printing as recover_child does.
void query_in_doubt_before_start(const std::string& node, uint16_t conn);

// The node check's part: each in-doubt MU_ID of a connection without a live
// task and without a queued question is a finding (a line in `lines`);
// with repair its CQMU is queued. `ws` is a view with ZELTCMUI open, large
// enough for the send engine's workspace. Returns the findings' number.
uint32_t check_in_doubt(const std::string& node, tws* ws, bool repair, std::vector<std::string>& lines);

// The node check's notes on the counts: a connection's counts that no live
// task holds, and node totals on a node where no task lives. They are no
// damage: whether a task lives is judged from the tokens, and a count may
// be a start's that has not claimed its token yet; `zelnode recover` sets
// them to none on a node where no task lives.
void check_counts(const std::string& node, tws* ws, std::vector<std::string>& lines);

// The node check's part for what ended holders hold in the segments: a
// registry's resynchronisation claimed by an ended task, counts that ended
// tasks hold. Each is a finding (a line in `lines`); with repair they are
// given back under the recovery lock. Returns the findings' number.
uint32_t check_holders(const std::string& node, tws* ws, const co_sema_handle tables[TC_DIRECTIONS], bool repair,
                       std::vector<std::string>& lines);

// The service's side: runs the recovery, prints what it did to standard
// error with the prefix "zelnode: recover: ", and never changes the caller's
// outcome.
void recover_child(const std::string& node, const ended_task& task);

}  // namespace zelnode
