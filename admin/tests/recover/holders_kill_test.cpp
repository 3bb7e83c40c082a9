// What a killed task holds in the segments is given back by plain starts:
// zeltcps killed while it resets the connection's MU_ID registry with the
// partner (its first conversation), at random moments and at each of its
// durable writes and changes of a held flag or count in turn, with or
// without its router; then plain router starts deliver every distribution
// once and byte-identical, nothing waits for a person, and the node check
// is clean.
//
// ZEL_HOLDERS_SWEEP_STRIDE (default 9) is the step between the points the
// sweeps kill at (1: every point, by hand); ZEL_TEST_SEED replays the
// offsets drawn.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "admin/tests/recover/delivered_once.h"
#include "tc/common/moxtucm2_holders.h"
#include "tc/send/moxtsmrs.h"
#include "tc/zeltcps/tests/zeltcps_node.h"
#include "tests/support/test_seed.h"

namespace {

constexpr size_t kServerBytes = 90000;

struct holders_kill_test : zeltcpstest::zeltcps_node {
    std::string state_file() const { return path("partner.state"); }
    std::string delivered() const { return path("delivered"); }
    std::map<std::string, int> queued;   // server object bytes -> distribution number
    std::vector<std::vector<uint8_t>> agents;

    void SetUp() override {
        zeltcps_node::SetUp();
        ASSERT_EQ(mkdir(delivered().c_str(), 0700), 0);
    }
    // One more distribution for CONN0.
    void queue_one() {
        const int n = static_cast<int>(agents.size());
        const std::vector<uint8_t> server = sendtest::pattern(kServerBytes + static_cast<size_t>(n) * 7, 300 + n);
        agents.push_back(sendtest::pattern(600 + static_cast<size_t>(n), 700 + n));
        queue({"--agent", write_file("agent" + std::to_string(n), agents.back()), "--server",
               write_file("server" + std::to_string(n), server)});
        queued[std::string(server.begin(), server.end())] = n;
    }
    // The partner node (its registry in the state file), for `repeat`
    // conversations (0: until ended), `steps` before it plays the node.
    void start_node_partner(const std::vector<std::string>& steps, const std::string& repeat) {
        ++round;
        std::vector<std::string> argv{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port),
                                      "--names", sendtest::kPartnerNames, "--record", record_path(),
                                      "--objects", delivered(), "--state", state_file(), "--timeout", "20",
                                      "--repeat", repeat, "recv-init", "accept"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        argv.push_back("node");
        partner = std::make_unique<tcptest::process>(argv, tcptest::process::options{});
        ASSERT_EQ(tcptest::partner_port(*partner), port);
    }
    // The connection's registry is to be reset at its next conversation.
    void reset_needed() {
        ASSERT_EQ(tu_muid_reg_flag(t, 0, 0, t->table_sema, REG_RESYNCH_NEEDED, 0, nullptr), 0);
    }
    uint16_t registry_flags() const { return t->muid_seg->registry[0][0].registry_flags; }
    // Plain router starts, as many as it takes (at most five), against a
    // partner node that takes every conversation; then the invariants.
    void plain_starts_deliver_everything() {
        start_node_partner({}, "0");
        for (int i = 0; i < 5 && !secure_list().empty(); ++i)
            EXPECT_EQ(start_by_router(), 0) << zelnode_output << log();
        partner.reset();
        EXPECT_TRUE(secure_list().empty()) << zeltest::zelnode({"show"}).out;
        EXPECT_EQ(registry_flags(), 0);
        expect_all_given_back();
        const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
        EXPECT_EQ(checked.code, 0) << checked.out;
        expect_delivered_once();
    }
    void expect_delivered_once() { killtest::expect_delivered_once(delivered(), queued, agents); }

    // The file whose presence arms the kill points.
    std::string armed() {
        const std::string p = path("die");
        if (access(p.c_str(), F_OK) != 0) std::ofstream(p) << "armed\n";
        return p;
    }
    // A sweep: for N stepping by ZEL_HOLDERS_SWEEP_STRIDE (an offset drawn
    // in each step), one distribution more and a router start whose kill
    // points `arm` gives for N, then plain starts and their invariants; until
    // the program swept (the router with `router`, else its agent) no longer
    // died at its Nth point.
    void sweep(bool router, const std::function<std::string(int, std::mt19937&)>& arm) {
        const int stride = zeltest::rounds_from("ZEL_HOLDERS_SWEEP_STRIDE", 9);
        const unsigned seed = zeltest::test_seed();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        int killed = 0;
        for (int base = 0;; base += stride) {
            const int point = base + 1 + std::uniform_int_distribution<int>(0, stride - 1)(rng);
            SCOPED_TRACE("point " + std::to_string(point));
            queue_one();
            const std::string die = arm(point, rng);
            start_node_partner({}, "1");
            tcptest::process start({tcptest::bin("zelnode"), "start", tcptest::bin("zeltcps"), "CONN0"},
                                   tcptest::process::options{"", {{"ZEL_CO_DIE_AFTER", die}}, ""});
            const int status = start.wait(60000);
            partner.reset();
            ASSERT_GE(status, 0) << start.output();
            // The router killed, or its agent (the router's exit code says so).
            const bool agent_died = WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL;
            ASSERT_TRUE(WIFSIGNALED(status) || agent_died || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
                << start.output();
            const bool died = router ? WIFSIGNALED(status) : agent_died;
            plain_starts_deliver_everything();
            if (HasFailure()) return;
            if (!died) break;
            ++killed;
        }
        std::printf("killed at %d points\n", killed);
        EXPECT_GT(killed, 0);
    }
};

// Killed while it waits for the partner's answer to its reset request (the
// partner holds it back): by itself, then the router's recovery gives the
// claim back; or together with its router, then nobody is left to recover
// and the next start's agent finds the claimer dead and takes the claim.
TEST_F(holders_kill_test, reset_killed_waiting_for_the_answer_then_plain_starts_deliver_everything) {
    const struct {
        const char* name;
        bool router_too;
    } cases[] = {{"the agent", false}, {"the agent and its router", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue_one();
        queue_one();
        reset_needed();
        const size_t began = logged(TS_MSG_RESYNCH_PURGE_STARTS);
        start_node_partner({"sleep:20000"}, "1");
        auto router = router_start();
        for (int i = 0; i < 3000 && logged(TS_MSG_RESYNCH_PURGE_STARTS) == began; ++i) usleep(5000);
        ASSERT_GT(logged(TS_MSG_RESYNCH_PURGE_STARTS), began) << log();
        usleep(200000);   // the request is out; the agent waits for the answer
        const pid_t agent = zeltcpstest::child_of(router->pid());
        ASSERT_GT(agent, 0);
        ASSERT_NE(registry_flags() & REG_RESYNCH_CLAIMED, 0);
        if (c.router_too) kill(router->pid(), SIGKILL);
        kill(agent, SIGKILL);
        router->wait(60000);
        partner.reset();
        if (c.router_too) {
            // Nobody recovered: the check names the dead task's claim.
            const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
            EXPECT_NE(checked.code, 0);
            EXPECT_NE(checked.out.find("resynchronisation is claimed by a task that has ended"), std::string::npos)
                << checked.out;
        } else {
            EXPECT_EQ(registry_flags() & REG_RESYNCH_CLAIMED, 0) << router->output();
        }
        const size_t busy = logged(TS_MSG_RESYNCH_BUSY);
        plain_starts_deliver_everything();
        EXPECT_EQ(logged(TS_MSG_RESYNCH_BUSY), busy) << log();
    }
}

// The sweep: zeltcps ended at its Nth durable write or change of a held
// flag, count or lock, N stepping through its first conversation (the
// registry reset and a distribution) until it no longer dies; each time
// plain starts deliver every distribution and leave the node clean.
TEST_F(holders_kill_test, reset_killed_at_each_point_then_plain_starts_deliver_everything) {
    sweep(false, [&](int point, std::mt19937&) {
        reset_needed();
        return "zeltcps@*#" + std::to_string(point) + ":" + armed();
    });
}

// The sweep of the services' recovery: the agent dies in the middle of its
// distribution, and its router at its Nth durable write or change of a held
// flag, count or lock (its start's counts and its recovery after the agent's
// death), N stepping until the router no longer dies; each time plain
// starts deliver every distribution and leave the node clean.
TEST_F(holders_kill_test, recovery_killed_at_each_point_then_plain_starts_deliver_everything) {
    sweep(true, [&](int point, std::mt19937& rng) {
        const int agent_point = 2 + std::uniform_int_distribution<int>(0, 3)(rng);
        return "zeltcps@co_secq#" + std::to_string(agent_point) + ":" + armed() + ",zelnode@*#" +
               std::to_string(point) + ":" + armed();
    });
}

}  // namespace
