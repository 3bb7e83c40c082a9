// The part of zelnode check that comes first: a node whose folder,
// sub-folders or records others may write is not read at all, since nothing
// in it can be trusted; the check names the path, its mode and the command
// that makes it its owner's alone (a repair never changes modes).
#include <cstdio>
#include <string>

#include "admin/zelnode.h"
#include "zel_node_modes.h"

namespace zelnode {

uint32_t check_node_modes(const std::string& node) {
    const std::string fault = zel::node_writable_by_others(node);
    if (fault.empty()) return 0;
    std::printf("%s\n", fault.c_str());
    const size_t end = fault.find(" can be written by others");
    if (end != std::string::npos)
        std::printf("  make it its owner's alone (after making sure nobody else changed the node) with: chmod go-w "
                    "'%s'\n",
                    fault.substr(0, end).c_str());
    std::printf("1 faults found; zelnode check --repair does not change modes\n");
    return 1;
}

}  // namespace zelnode
