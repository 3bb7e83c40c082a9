// Send tasks as processes of their own on a real node: the node's
// consistency check run beside a live task that is sending never finds
// damage, and a task killed with SIGKILL at any moment leaves a node that
// the check finds consistent (or repairs), with no distribution lost, on
// which the next task sends on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/tests/send_node.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

using sendtest::pattern;

constexpr int kDistributions = 3;

// A node with its distributions queued, a partner that serves them, and a
// send task process: made afresh for every round.
struct round_node {
    zeltest::temp_node node;
    zeltest::temp_dir files;
    int port;
    std::unique_ptr<tcptest::process> partner, task;

    round_node(int p, size_t server_bytes, const std::string& serve) : port(p) {
        const std::string conn = tcptest::tcp_conn("CONN0", "NETB.NODEB", "127.0.0.1") + " RETRY_LIMIT=3";
        EXPECT_TRUE(zeltest::init_node(tcptest::node_config("NETA.NODEA", 10, port, 0, {conn})));
        EXPECT_TRUE(zeltest::ensure_lock_owner_segment());
        const std::string server = files.dir() + "/server";
        const std::vector<uint8_t> bytes = pattern(server_bytes, 21);
        std::ofstream(server, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
        for (int i = 0; i < kDistributions; ++i) {
            const zeltest::zelnode_result r = zeltest::zelnode({"queue", "CONN0", "--server", server});
            EXPECT_EQ(r.code, 0) << r.out;
        }
        start(serve);
    }
    void start(const std::string& serve) {
        partner = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port), "--names",
                                     sendtest::kPartnerNames, "--timeout", "20", "recv-init", "accept", serve},
            tcptest::process::options{});
        EXPECT_EQ(tcptest::partner_port(*partner), port);
        tcptest::process::options env{node.dir(), {}, ""};
        if (geteuid() != 0) env.env["ZEL_TCP_LOCAL_PORTS"] = "39000-39999";
        task = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("send_task"), std::to_string(kDistributions)}, env);
    }
    // The task's end: its exit status (-1 when it had to be killed).
    int finish() {
        const int status = task->wait(30000);
        partner->wait(30000);
        return status;
    }
    // Elements of the secure list.
    size_t secure_list() const { return zeltest::queue_ids(node.dir(), "ZELNGSEQ").size(); }
    int check(bool repair) {
        std::vector<std::string> args{"check"};
        if (repair) args.push_back("--repair");
        const zeltest::zelnode_result r = zeltest::zelnode(args);
        last_check = r.out;
        return r.code;
    }
    std::string last_check;
    // Once the task has ended, the MU_IDs it sent and got no report for are
    // in doubt (the partner here never reports): the check finds those and
    // nothing else, and the repair asks the partner about them (CQMU),
    // giving back what the ended task still had taken.
    void expect_only_in_doubt_repaired() {
        const int code = check(true);
        EXPECT_TRUE((code == 0 || code == 3) && only_in_doubt(last_check)) << last_check;
        EXPECT_EQ(check(false), 0) << last_check;
    }
    static bool only_in_doubt(const std::string& out) {
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);) {
            const bool doubt = l.find(" no CQMU is queued") != std::string::npos;
            const bool asked = (l.size() > 13 && l.compare(l.size() - 13, 13, ": CQMU queued") == 0) ||
                               l.find(" ready as new again") != std::string::npos ||
                               l.find(" given back") != std::string::npos;
            const bool summary = l.find(" faults found") != std::string::npos || l.find(" is consistent") != std::string::npos;
            const bool note = l.rfind("note: ", 0) == 0;   // the task counts itself without a token
            if (!doubt && !asked && !summary && !note) return false;
        }
        return true;
    }
};

bool exited_zero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The check takes the send side's table semaphore, so whatever the task
// changes under it is whole when the check looks; what spans the secure
// list and the segments must look sound at every point between.
TEST(send_kill, checks_beside_a_live_task_find_nothing) {
    const int port = tcptest::free_port();
    ASSERT_NE(port, 0);
    round_node r(port, 600000, "serve:delay=2");
    int checks = 0;
    // Until the task says it is done (a bound for one that never does).
    do {
        // In doubt only once the task has ended, which may come before "done" is read.
        const int found = r.check(false);
        EXPECT_TRUE(found == 0 || round_node::only_in_doubt(r.last_check)) << r.last_check;
        ++checks;
    } while (r.task->wait_line("done", 1).empty() && checks < 300);
    EXPECT_TRUE(exited_zero(r.finish())) << r.task->output();
    EXPECT_NE(r.task->output().find("dist 23\ndist 23\ndist 23\ndist 195\n"), std::string::npos) << r.task->output();
    EXPECT_GE(checks, 1);
    r.expect_only_in_doubt_repaired();
}

// Killed at a random moment of its work: the node is consistent or is
// repaired, every distribution is still on the secure list (none was
// confirmed by the partner), and a new task goes on without waiting for
// the dead one's MU_ID lock.
TEST(send_kill, killed_at_random_moments_loses_nothing) {
    const int port = tcptest::free_port();
    ASSERT_NE(port, 0);
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    long long span_us = 0;
    const int rounds = zeltest::soak_rounds_from("ZEL_KILL_ROUNDS", 16);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        round_node r(port, 150000, "serve");
        if (round == 0) {
            // The first round runs whole and sets the span the kills fall in.
            const long long start = now_us();
            ASSERT_TRUE(exited_zero(r.finish())) << r.task->output();
            span_us = now_us() - start;
            continue;
        }
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<long long>(0, span_us)(rng)));
        r.task.reset();   // SIGKILL, wherever it is
        r.partner.reset();
        const int repaired = r.check(true);
        EXPECT_TRUE(repaired == 0 || repaired == 3) << r.last_check;
        EXPECT_EQ(r.check(false), 0) << r.last_check;
        EXPECT_EQ(r.secure_list(), static_cast<size_t>(kDistributions));

        r.start("serve");
        EXPECT_TRUE(exited_zero(r.finish())) << r.task->output();
        EXPECT_NE(r.task->output().find("done"), std::string::npos) << r.task->output();
        r.expect_only_in_doubt_repaired();
        EXPECT_EQ(r.secure_list(), static_cast<size_t>(kDistributions));
    }
}

}  // namespace
