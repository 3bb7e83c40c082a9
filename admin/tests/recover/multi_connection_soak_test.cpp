// A node of several TCP/IP connections, each to a partner node of its own
// (on its own loopback address), whose router starts run side by side and
// are killed at random moments: an agent alone, or an agent with its router.
// Each connection's first conversation resets its registry, so kills land
// there too; the recoveries of routers whose tasks end together run one at a
// time. Then plain router starts only, and every distribution arrives at its
// partner once and byte-identical, no internal error was logged, the node
// never stopped, nothing is left counted or claimed, and the node check is
// clean without a repair.
//
// ZEL_MULTI_SOAK_ROUNDS (default 3) rounds of kills; ZEL_MULTI_SOAK_CONNECTIONS
// (default 6) connections; ZEL_TEST_SEED replays the moments drawn.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "admin/tests/recover/delivered_once.h"
#include "admin/tests/zelnode_run.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/tests/send_node.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tc/zeltcps/tests/zeltcps_node.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

constexpr size_t kServerBytes = 60000;

struct connection {
    std::string name;         // CONNk
    std::string address;      // the partner's loopback address
    std::string names;        // the partner's and this node's names for the init messages
    std::unique_ptr<tcptest::process> partner;
    std::map<std::string, int> queued;
    std::vector<std::vector<uint8_t>> agents;
};

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct multi_connection_soak_test : ::testing::Test {
    zeltest::temp_node node{"/dev/shm"};
    zeltest::temp_dir files;
    int port = 0;
    std::vector<connection> conns;

    void SetUp() override {
        if (geteuid() != 0) setenv("ZEL_TCP_LOCAL_PORTS", "39000-39999", 1);
        port = tcptest::free_port();
        ASSERT_NE(port, 0);
        const int n = zeltest::rounds_from("ZEL_MULTI_SOAK_CONNECTIONS", 6);
        std::string config = "local RGN=NETA REN=NODEA\nselect_timeout 10\npools tx=96 muid=96 cmuq=48\nservices rcv=" +
                             std::to_string(port) + "\n";
        for (int k = 0; k < n; ++k) {
            connection c;
            c.name = "CONN" + std::to_string(k);
            c.address = "127.0.0." + std::to_string(k + 2);
            c.names = "NETB.NODE" + std::to_string(k) + "/NETA.NODEA";
            config += tcptest::tcp_conn(c.name, "NETB.NODE" + std::to_string(k), c.address, 10) + "\n";
            conns.push_back(std::move(c));
        }
        ASSERT_TRUE(zeltest::init_node(config));
        for (size_t k = 0; k < conns.size(); ++k) {
            ASSERT_EQ(mkdir(delivered(k).c_str(), 0700), 0);
            start_partner(k);
        }
    }
    std::string path(const std::string& name) const { return files.dir() + "/" + name; }
    std::string delivered(size_t k) const { return path("delivered" + std::to_string(k)); }
    std::string log() const { return zeltest::read_file(node.path("log/node.log")); }

    // Connection k's partner node: every conversation, for the whole test.
    void start_partner(size_t k) {
        connection& c = conns[k];
        c.partner = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port),
                                     "--listen-at", c.address, "--names", c.names, "--record",
                                     path("record" + std::to_string(k)), "--objects", delivered(k), "--state",
                                     path("state" + std::to_string(k)), "--timeout", "20", "--repeat", "0",
                                     "recv-init", "accept", "node"},
            tcptest::process::options{});
        ASSERT_NE(c.partner->wait_line("port ", 10000), "") << c.partner->output();
    }
    void queue_one(size_t k) {
        connection& c = conns[k];
        const int n = static_cast<int>(c.agents.size());
        const uint32_t seed = static_cast<uint32_t>(k * 1000 + static_cast<size_t>(n));
        const std::string server = zeltest::pattern_bytes(kServerBytes + static_cast<size_t>(n) * 11, seed);
        const std::string agent = zeltest::pattern_bytes(400 + static_cast<size_t>(n), seed + 500);
        const std::string base = path("obj" + std::to_string(k) + "." + std::to_string(n));
        std::ofstream(base + ".server", std::ios::binary) << server;
        std::ofstream(base + ".agent", std::ios::binary) << agent;
        const zeltest::zelnode_result r =
            zeltest::zelnode({"queue", c.name, "--agent", base + ".agent", "--server", base + ".server"});
        ASSERT_EQ(r.code, 0) << r.out;
        c.agents.emplace_back(agent.begin(), agent.end());
        c.queued[server] = n;
    }
    std::unique_ptr<tcptest::process> router(size_t k) {
        return std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("zelnode"), "start", tcptest::bin("zeltcps"), conns[k].name},
            tcptest::process::options{});
    }
    size_t queued_left() {
        return zeltest::queue_ids(node.dir(), "ZELNGSEQ").size();
    }
};

TEST_F(multi_connection_soak_test, routers_and_agents_killed_at_random_moments_then_plain_starts_deliver_everything) {
    const int rounds = zeltest::soak_rounds_from("ZEL_MULTI_SOAK_ROUNDS", 3);
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int agents_killed = 0, routers_killed = 0;
    long long span_ms = 400;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (size_t k = 0; k < conns.size(); ++k)
            if (queued_left() < 60) queue_one(k);
        std::vector<std::unique_ptr<tcptest::process>> routers;
        const long long begin = now_ms();
        for (size_t k = 0; k < conns.size(); ++k) routers.push_back(router(k));
        // Each start: left alone, its agent killed, or its agent and router,
        // at a moment of its own.
        std::vector<std::pair<long long, size_t>> kills;
        for (size_t k = 0; k < conns.size(); ++k) {
            const int what = std::uniform_int_distribution<int>(0, 2)(rng);
            if (what == 0) continue;
            kills.push_back({begin + std::uniform_int_distribution<long long>(0, span_ms)(rng), k * 2 + (what == 2)});
        }
        std::sort(kills.begin(), kills.end());
        for (const auto& [at, which] : kills) {
            while (now_ms() < at) usleep(1000);
            const size_t k = which / 2;
            const pid_t agent = zeltcpstest::child_of(routers[k]->pid());
            if (which % 2 == 1 && kill(routers[k]->pid(), SIGKILL) == 0) ++routers_killed;
            if (agent > 0 && kill(agent, SIGKILL) == 0) ++agents_killed;
        }
        for (auto& r : routers) r->wait(120000);
        span_ms = std::max<long long>(span_ms, now_ms() - begin);
    }
    // Plain starts only, side by side, until nothing is left queued.
    for (int i = 0; i < 6 && queued_left() > 0; ++i) {
        std::vector<std::unique_ptr<tcptest::process>> routers;
        for (size_t k = 0; k < conns.size(); ++k) routers.push_back(router(k));
        for (auto& r : routers) r->wait(120000);
    }
    std::printf("%d agents and %d routers killed over %d rounds of %zu connections\n", agents_killed, routers_killed,
                rounds, conns.size());
    EXPECT_EQ(queued_left(), 0u) << zeltest::zelnode({"show"}).out;
    const std::string logged = log();
    for (const char* bad : {"ZELCO005E", "ZELTC046E", "ZELTC040E"})
        EXPECT_EQ(logged.find(bad), std::string::npos) << bad << "\n" << logged.substr(logged.size() > 8000 ? logged.size() - 8000 : 0);
    const zeltest::zelnode_result shown = zeltest::zelnode({"show"});
    EXPECT_NE(shown.out.find("shutdown 0"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("tasks: send 0, receive 0"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("token slots claimed: 0"), std::string::npos) << shown.out;
    const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
    EXPECT_EQ(checked.code, 0) << checked.out;
    for (size_t k = 0; k < conns.size(); ++k) {
        SCOPED_TRACE(conns[k].name);
        killtest::expect_delivered_once(delivered(k), conns[k].queued, conns[k].agents);
    }
}

}  // namespace
