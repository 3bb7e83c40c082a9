// Records older than the segments (tc_records_older): the node check names
// them, and the person's recovery builds the segments again from them, as
// after a reboot, once no task of the node runs.
#include <string>
#include <vector>

#include "admin/zelnode.h"
#include "tc/common/segments_after_boot.h"
#include "zelco.h"

namespace zelnode {

uint32_t check_records_generation(tws* ws, std::vector<std::string>& found) {
    const std::string older = tc_records_older(ws);
    if (older.empty()) return 0;
    found.push_back(older);
    return 1;
}

std::string segments_from_older_records(tws* ws, unsigned live_tasks, std::vector<std::string>& done) {
    uint64_t records = 0, segments = 0;
    bool kept = false;
    if (tc_records_older(ws).empty() || co_generation(ws, &records, &segments, &kept) != 0) return {};
    // Building them clears what running tasks hold in them.
    if (live_tasks > 0)
        return "the records are older than the segments, which are built again from them only when no task of the "
               "node runs (" + std::to_string(live_tasks) + " running)";
    if (const std::string err = tc_segments_from_records(ws); !err.empty())
        return "the segments cannot be built again from the records: " + err;
    done.push_back("the records (generation " + std::to_string(records) + ") were older than the segments (generation " +
                   std::to_string(segments) + "): the segments are built again from the records");
    return {};
}

}  // namespace zelnode
