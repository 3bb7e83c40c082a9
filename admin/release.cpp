// zelnode release CONNECTION: the operator's release of a connection's
// transmission hold. The send agents only raise holds (the partner asked to
// end, or spoke out of protocol); lowering one is the node services' work,
// done here through tu_release_tx, after which the next send agent takes
// new distributions for the connection again.
#include <cstdio>

#include "admin/zelnode.h"
#include "tc/send/moxtuhld.h"

namespace zelnode {

std::string hold_reason(uint16_t type, uint16_t registry_flags) {
    switch (static_cast<TC_HOLD_TYPE>(type)) {
        case TC_HOLD_TYPE::NONE: return {};
        case TC_HOLD_TYPE::NO_NEW_WORK:
            return (registry_flags & REG_RESYNCH_NEEDED) != 0
                       ? "no new distributions: the partner's error report X'085D0002' asked for a registry reset"
                       : "no new distributions: the partner asked to end (terminate flag of a completion report) or "
                         "for a registry reset (error report X'085D0002')";
        case TC_HOLD_TYPE::PROTOCOL_TROUBLE:
            return "no distribution is sent, not even a resumed one (queries and reports still go): protocol trouble with "
                   "the partner (see the node log)";
        case TC_HOLD_TYPE::MOST_SEVERE: return "no distribution is sent, not even a resumed one: most severe hold";
    }
    return "unknown hold type";
}

int cmd_release(const std::string& node, const std::vector<std::string>& args) {
    const std::string& conn_name = args[0];
    agent_view view(node);
    tws* ws = view.ws();
    if (!ws) {
        std::fprintf(stderr, "zelnode: release: node %s: %s\n", node.c_str(), view.error().c_str());
        return EXIT_FAILED;
    }
    uint16_t conn = TC_NO_CONN;
    if (!find_connection(ws, conn_name, conn)) {
        std::fprintf(stderr, "zelnode: node %s has no connection '%s'\n", node.c_str(), conn_name.c_str());
        return EXIT_USAGE;
    }
    // A recorded hold's record is rewritten as released.
    if (co_open_secq(ws, TC_HLD_QUEUE.name, &ws->hld_queue, TC_SECQ_COUNT, TC_HLD_QUEUE.element_size,
                     TC_HLD_QUEUE.mode) != 0) {
        std::fprintf(stderr, "zelnode: release: node %s lacks %s\n", node.c_str(), TC_HLD_QUEUE.name);
        return EXIT_FAILED;
    }
    services_end_guard guard("release");
    const uint16_t type = tu_enquire_tx(ws, conn, nullptr);
    if (type == static_cast<uint16_t>(TC_HOLD_TYPE::NONE)) {
        std::printf("connection %s is not held\n", conn_name.c_str());
        return EXIT_DONE;
    }
    tu_release_tx(ws, conn, type);
    std::printf("hold of type %u on connection %s released\n", unsigned{type}, conn_name.c_str());
    return EXIT_DONE;
}

}  // namespace zelnode
