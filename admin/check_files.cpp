// The parts of zelnode check that look at the node's files rather than at
// what the segments hold: that each segment file is the segment it is
// named for, and the file server's records and counter.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/zelnode.h"
#include "zel_node.h"
#include "zelfs_admin.h"

namespace zelnode {

uint32_t check_segment_files(const std::string& node, std::vector<std::string>& findings) {
    std::vector<std::string> names = {TC_CONTROL_SEGMENT, TC_TXLIST_SEGMENT, TC_MUID_SEGMENT, TC_CMUQ_SEGMENT,
                                      TC_LOCK_OWNER_SEGMENT};
    // Segments of other facilities in the folder (scheduled work) are held
    // to the same trailer; names starting with "." are files being made.
    if (DIR* dir = opendir((node + "/shm").c_str())) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name[0] != '.' && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        closedir(dir);
    }
    uint32_t faults = 0;
    for (const std::string& name : names) {
        const std::string fault = zelco::segment_fault(node, name);
        if (fault.empty()) continue;
        findings.push_back("segment " + name + " " + fault);
        ++faults;
    }
    return faults;
}

uint32_t check_file_server(const std::string& node, bool repair, std::vector<std::string>& findings,
                           uint32_t* lasting) {
    return zelfs::admin_check_store(node, repair, findings, lasting);
}

}  // namespace zelnode
