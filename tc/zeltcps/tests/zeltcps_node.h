// zeltcps as the router and the TCP listener start it, on a real node with
// distributions queued by zelnode, against the receiving-role partner
// double on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tc/send/tests/send_node.h"

namespace zeltcpstest {

// The PRMUs of MU_IDs 1 and 2, as the partner records them.
constexpr char kPrmu1[] = "unit 000a157e060300000001";
constexpr char kPrmu2[] = "unit 000a157e060300000002";

// The agent zelnode started: its only child.
inline pid_t child_of(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

// Token slots claimed on the node.
inline uint16_t tokens_in_use(const tc_control_segment* ctl) {
    uint16_t n = 0;
    for (const tc_token_slot& s : ctl->token) n = static_cast<uint16_t>(n + (s.in_use != 0));
    return n;
}

// The agent's log lines of severity E or W that the router's start shows.
inline size_t agent_lines_shown(const std::string& text) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("    ", 0) == 0 && line.find(" zeltcps[") != std::string::npos &&
            (line.find("E: ") != std::string::npos || line.find("W: ") != std::string::npos))
            ++n;
    return n;
}

struct zeltcps_node : sendtest::send_node {
    // zelnode start zeltcps CONN0: the exit code of zelnode, its verdict on
    // the agent's run.
    int start_by_router(const std::string& program = tcptest::bin("zeltcps")) {
        const zeltest::zelnode_result r = zeltest::zelnode({"start", program, "CONN0"});
        zelnode_output = r.out;
        return r.code;
    }
    std::string zelnode_output;   // of the last start or listener that ended
    // The file of the server object queued with secure-list entry `id` is
    // removed: the distribution's own object is lost.
    void lose_server_object(uint16_t id) {
        char name[FS_NAME_SIZE] = {};
        const ds_control_block cb = stored_cb(id);
        ASSERT_EQ(db_ufid_getname(t, &cb.server_ufid, 0, 0, name), 0);
        ASSERT_EQ(unlink(name), 0);
    }
    // The same, running on while the test acts on the node.
    std::unique_ptr<tcptest::process> router_start() {
        return std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("zelnode"), "start", tcptest::bin("zeltcps"), "CONN0"},
            tcptest::process::options{});
    }
    // The exit code of a started program, -1 when it had to be killed.
    int exit_code(tcptest::process& p) {
        const int status = p.wait(60000);
        zelnode_output = p.output();
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The node's listener for one partner connection (zelnode listen
    // --once zeltcps), running once it listens on the node's Ostrel-snd.
    std::unique_ptr<tcptest::process> listen_once() {
        if (listen_port == 0) {
            listen_port = tcptest::free_port();
            std::ofstream(node.path("services"), std::ios::app) << "Ostrel-snd\t" << listen_port << "/tcp\n";
        }
        auto listener = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("zelnode"), "listen", "--once", "zeltcps"},
            tcptest::process::options{});
        EXPECT_NE(listener->wait_line("zelnode: listening on port " + std::to_string(listen_port), 10000), "")
            << listener->output();
        return listener;
    }
    int listen_port = 0;
    // The partner, connecting to the listener and allocating, then `steps`.
    void connect_partner(const std::vector<std::string>& steps) {
        ++round;
        ASSERT_EQ(mkdir(objects().c_str(), 0700), 0);
        std::vector<std::string> argv{tcptest::bin("tcp_receiver_partner"), "--connect", std::to_string(listen_port),
                                      "--names", sendtest::kPartnerNames, "--record", record_path(),
                                      "--objects", objects(), "--timeout", "20", "alloc", "recv-init"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        partner = std::make_unique<tcptest::process>(argv, tcptest::process::options{});
    }
    // Waits until the partner has recorded `line` (the conversation has got
    // that far); false when the partner ended without it.
    bool partner_reached(const std::string& line) {
        for (int i = 0; i < 3000; ++i) {
            for (const std::string& l : record())
                if (l == line) return true;
            usleep(10000);
        }
        return false;
    }

    uint16_t conn_tasks() const { return t->ctl->conn[0].counts[0].tasks; }
    uint16_t conn_conversations() const { return t->ctl->conn[0].counts[0].conversations; }
    uint16_t send_total() const { return t->ctl->task_total[0]; }
    uint16_t tokens_in_use() const { return zeltcpstest::tokens_in_use(t->ctl); }
    // Every count and the token are back.
    void expect_all_given_back() {
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(conn_conversations(), 0);
        EXPECT_EQ(send_total(), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
    // The same, given back by the task itself at its own end: zelnode then
    // had nothing to recover for it, beyond asking the partner about the
    // MU_IDs the task left waiting for a report.
    void expect_task_gave_all_back() {
        std::istringstream lines(zelnode_output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("zelnode: recover:", 0) != 0) continue;
            EXPECT_TRUE(line.size() > 13 && line.compare(line.size() - 13, 13, ": CQMU queued") == 0)
                << zelnode_output;
        }
        expect_all_given_back();
    }
    // The server object the partner got with distribution MU n.
    std::vector<uint8_t> served_object(int n) const {
        return read_bytes(objects() + "/dmu-" + std::to_string(n) + ".server");
    }
    // What a partner node delivered, in its order, from the objects of
    // every partner run so far.
    std::vector<std::vector<uint8_t>> delivered_objects() const {
        std::vector<std::vector<uint8_t>> out;
        for (int k = 1;; ++k) {
            bool found = false;
            for (int r = 1; r <= round && !found; ++r) {
                const std::string p = path("objects" + std::to_string(r)) + "/dist-" + std::to_string(k) + ".server";
                if (access(p.c_str(), F_OK) == 0) {
                    out.push_back(read_bytes(p));
                    found = true;
                }
            }
            if (!found) return out;
        }
    }
    std::vector<uint16_t> secure_list() {
        uint16_t list[64];
        uint32_t count = 0;
        EXPECT_EQ(co_list_secq(t, t->seq_queue, list, 64, &count), 0);
        return {list, list + count};
    }
};

}  // namespace zeltcpstest
