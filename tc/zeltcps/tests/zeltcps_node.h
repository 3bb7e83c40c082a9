// zeltcps as the router and the TCP listener start it, on a real node with
// distributions queued by zelnode, against the receiving-role partner
// double on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tc/send/tests/send_node.h"

namespace zeltcpstest {

// The PRMUs of MU_IDs 1 and 2, as the partner records them.
constexpr char kPrmu1[] = "unit 000a157e060300000001";
constexpr char kPrmu2[] = "unit 000a157e060300000002";

// Token slots claimed on the node.
inline uint16_t tokens_in_use(const tc_control_segment* ctl) {
    uint16_t n = 0;
    for (const tc_token_slot& s : ctl->token) n = static_cast<uint16_t>(n + (s.in_use != 0));
    return n;
}

struct zeltcps_node : sendtest::send_node {
    // zelnode start zeltcps CONN0: the exit code of zelnode, which is the
    // agent's.
    int start_by_router(const std::string& program = tcptest::bin("zeltcps")) {
        return exit_code(zeltest::zelnode({"start", program, "CONN0"}));
    }
    static int exit_code(const zeltest::zelnode_result& r) { return r.code; }

    uint16_t conn_tasks() const { return t->ctl->conn[0].counts[0].tasks; }
    uint16_t conn_conversations() const { return t->ctl->conn[0].counts[0].conversations; }
    uint16_t send_total() const { return t->ctl->task_total[0]; }
    uint16_t tokens_in_use() const { return zeltcpstest::tokens_in_use(t->ctl); }
    // What the task gave back: every count and the token.
    void expect_all_given_back() {
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(conn_conversations(), 0);
        EXPECT_EQ(send_total(), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
    // The server object the partner got with distribution MU n.
    std::vector<uint8_t> served_object(int n) const {
        return read_bytes(objects() + "/dmu-" + std::to_string(n) + ".server");
    }
    std::vector<uint16_t> secure_list() {
        uint16_t list[64];
        uint32_t count = 0;
        EXPECT_EQ(co_list_secq(t, t->seq_queue, list, 64, &count), 0);
        return {list, list + count};
    }
};

}  // namespace zeltcpstest
