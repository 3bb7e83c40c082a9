// A test node with the SNA-server stand-in running: partner doubles attach
// through it, and the zeltr it starts notes its process id and exit code.
// The tests read what the partner saw, zeltr's exit code, the node's log
// and the counts, token slots and flags left in the control segment.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/tcpip/tests/support/conv_support.h"

namespace {

using tcptest::process;

constexpr uint16_t kConn = 1;   // CONN1 of the small node: LU 6.2, mode MODE1, destination SYM1
constexpr uint16_t kRcv = 1;
constexpr int kWaitMs = 30000;  // a bound on every wait, never a measure

struct zeltr_node_test : zeltest::node_task_test<kRcv> {
    std::unique_ptr<process> sna;

    void SetUp() override {
        node_task_test::SetUp();
        ::mkdir(node.path("cpic").c_str(), 0755);
        std::ofstream(node.path("cpic/server.addr")) << node.path("cpic/sna.sock") << "\n";
        // The stand-in starts this in zeltr's place; it notes zeltr's process
        // id and exit code (a kill as 128 + the signal), and ends as zeltr
        // did, killed by the same signal.
        const std::string wrapper = node.path("zeltr.sh");
        std::ofstream(wrapper) << "#!/bin/sh\n\"" << tcptest::bin("zeltr") << "\" &\necho $! >> \""
                               << node.path("zeltr.pid") << "\"\nwait $!\ns=$?\necho $s >> \"" << node.path("zeltr.exit")
                               << "\"\n[ $s -gt 128 ] && kill -$((s - 128)) $$\nexit $s\n";
        ::chmod(wrapper.c_str(), 0755);
        start_sna({});
    }
    // The stand-in, with further variables for the zeltr it starts.
    void start_sna(std::map<std::string, std::string> env) {
        sna.reset();
        env["ZEL_SNA_TP_PROGRAM"] = node.path("zeltr.sh");
        sna = std::make_unique<process>(std::vector<std::string>{tcptest::bin("zelsnasrv")},
                                        process::options{node.dir(), env, ""});
        ASSERT_NE(sna->wait_line("listening", kWaitMs), "") << sna->output();
    }
    void TearDown() override {
        sna.reset();
        node_task_test::TearDown();
    }

    // Runs the partner double's script; its exit code (0: every step ran as
    // scripted). What it received is in record().
    int partner(const std::vector<std::string>& steps, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), steps.begin(), steps.end());
        process p(argv, {node.dir(), {}, ""});
        const int status = p.wait(kWaitMs);
        partner_output = p.output();
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string record() const { return zeltest::read_file(node.path("partner.rec")); }

    // The exit codes of the zeltr processes the stand-in started, once n of
    // them have ended.
    std::vector<int> zeltr_exits(size_t n) {
        std::vector<int> codes;
        for (int i = 0; i < kWaitMs / 20; ++i) {
            codes.clear();
            std::ifstream in(node.path("zeltr.exit"));
            for (int c; in >> c;) codes.push_back(c);
            if (codes.size() >= n) break;
            ::usleep(20000);
        }
        return codes;
    }

    // The process id of the n-th zeltr the stand-in started (from 0), once
    // it runs; 0 when none came.
    pid_t zeltr_pid(size_t n) {
        for (int i = 0; i < kWaitMs / 5; ++i) {
            std::ifstream in(node.path("zeltr.pid"));
            std::vector<pid_t> pids;
            for (pid_t pid; in >> pid;) pids.push_back(pid);
            if (pids.size() > n) return pids[n];
            ::usleep(5000);
        }
        return 0;
    }

    // The state of a receive MU_ID of the connection, 0 when it has none.
    uint16_t muid_state(int32_t mu_id) {
        int32_t index = -1;
        tu_muid_find(ws, kConn, kRcv, ws->table_sema, mu_id, &index);
        if (index < 0) return 0;
        tc_muid_entry e{};
        tu_muid_inspect(ws, kConn, kRcv, ws->table_sema, mu_id, index, &e);
        return e.state;
    }

    void expect_all_given_back() {
        const tc_conn_counts& c = ws->ctl->conn[kConn].counts[kRcv];
        EXPECT_EQ(c.tasks, 0);
        EXPECT_EQ(c.conversations, 0);
        EXPECT_EQ(ws->ctl->task_total[kRcv], 0);
        for (const tc_token_slot& s : ws->ctl->token) EXPECT_EQ(s.in_use, 0);
    }

    std::string partner_output;
};

}  // namespace
