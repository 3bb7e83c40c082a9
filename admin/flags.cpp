// zelnode exit-flag and shutdown: the two flags that every transmission task
// polls without a semaphore, written whole and atomically.
#include <cstdio>

#include "admin/zelnode.h"

namespace zelnode {
namespace {

// The control segment of the node, or a message on stderr and null. The
// mapping outlives the task.
tc_control_segment* control_of(const std::string& node) {
    node_task task(node);
    node_segments seg;
    const std::string err = task.ws() ? attach_control(task.ws(), seg) : std::string("cannot start the task");
    if (!err.empty()) {
        std::fprintf(stderr, "zelnode: node %s: %s\n", node.c_str(), err.c_str());
        return nullptr;
    }
    return seg.ctl;
}

}  // namespace

int cmd_exit_flag(const std::string& node, const std::vector<std::string>& args) {
    const std::string& v = args[0];
    if (v != "0" && v != "1" && v != "2") {
        std::fprintf(stderr, "zelnode: exit-flag: '%s' is not 0 (run), 1 (quiesce) or 2 (stop now)\n", v.c_str());
        return EXIT_USAGE;
    }
    tc_control_segment* ctl = control_of(node);
    if (!ctl) return EXIT_FAILED;
    tc_set_exit_flag(ctl, static_cast<int16_t>(v[0] - '0'));
    std::printf("exit flag of %s set to %s\n", node.c_str(), v.c_str());
    return EXIT_DONE;
}

int cmd_shutdown(const std::string& node, const std::vector<std::string>& args) {
    const std::string& v = args[0];
    if (v != "set" && v != "clear") {
        std::fprintf(stderr, "zelnode: shutdown: '%s' is neither set nor clear\n", v.c_str());
        return EXIT_USAGE;
    }
    tc_control_segment* ctl = control_of(node);
    if (!ctl) return EXIT_FAILED;
    tc_set_shutdown(ctl, v == "set" ? 1 : 0);
    std::printf("shutdown flag of %s set to %d\n", node.c_str(), v == "set" ? 1 : 0);
    return EXIT_DONE;
}

}  // namespace zelnode
