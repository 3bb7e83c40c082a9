// Half-made work that no live process will finish: a distribution on the
// secure list that no transmission entry names (zelnode queue killed
// between its two writes), and objects that no entry names (a maker killed
// before the entry that names them). The plain start's recovery and the
// recovery after a task's death queue the one again and reclaim the
// other; zelnode check names both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tc/common/tws.h"

namespace zelnode {

// Queues again each distribution that was queued for a connection and that
// no transmission entry names (never taken on under a MU_ID, nor being
// discarded), and reclaims the objects no entry names once their makers
// have ended. One line per thing done to `done`. `ws`: an attached view
// whose secure list and send table semaphore are open.
void recover_orphans(const std::string& node, tws* ws, std::vector<std::string>& done);

// The node check's part: objects that no entry names and whose makers have
// ended, and temporary files they left; with repair they are removed.
// Returns the findings' number.
uint32_t check_unnamed_objects(const std::string& node, tws* ws, bool repair, std::vector<std::string>& lines);

}  // namespace zelnode
