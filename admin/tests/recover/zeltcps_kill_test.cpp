// zeltcps killed with SIGKILL at random moments of its distributions, round
// after round, each time started again by the router (zelnode start), which
// recovers the node after the death; the partner plays a whole node that
// keeps its MU_ID registry across conversations. In the end the partner
// holds every distribution exactly once, each object byte-identical.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>

#include "admin/tests/recover/delivered_once.h"
#include "tc/zeltcps/tests/zeltcps_node.h"
#include "tests/support/test_seed.h"

namespace {

const int kRounds = zeltest::soak_rounds_from("ZEL_KILL_ROUNDS", 21);
constexpr int kPerRound = 2;           // distributions queued in each round
constexpr size_t kBacklog = 10;       // the test node's pool holds 16
constexpr size_t kServerBytes = 120000;
constexpr size_t kAgentBytes = 700;

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The zeltcps process of this node: its program is zeltcps and its
// OSTMBASE the node's folder. 0 while there is none.
pid_t agent_of(const std::string& node_dir) {
    pid_t found = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    const std::string base = "OSTMBASE=" + node_dir;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string proc = std::string("/proc/") + e->d_name;
        const std::string cmd = zeltest::read_file(proc + "/cmdline");
        const size_t slash = cmd.find_last_of('/', cmd.find('\0'));
        if (cmd.compare(slash == std::string::npos ? 0 : slash + 1, 8, std::string("zeltcps\0", 8)) != 0) continue;
        const std::string env = zeltest::read_file(proc + "/environ");
        for (size_t at = 0; at < env.size();) {
            const size_t end = env.find('\0', at);
            if (env.compare(at, end - at, base) == 0) found = pid;
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    closedir(d);
    return found;
}

struct zeltcps_kill_test : zeltcpstest::zeltcps_node {
    std::string state_file() const { return path("partner.state"); }
    std::string delivered() const { return path("delivered"); }
    std::unique_ptr<tcptest::process> node_partner;
    int runs = 0;   // partner processes started; each keeps its own record
    std::string partner_record() const { return path("partner.record." + std::to_string(runs)); }
    std::map<std::string, int> queued;   // server object bytes -> distribution number
    std::vector<std::vector<uint8_t>> agents;

    // The partner node for one conversation; its registry and deliveries
    // last in the state file from one to the next.
    void start_node_partner() {
        ++runs;
        if (access(delivered().c_str(), F_OK) != 0) {
            ASSERT_EQ(mkdir(delivered().c_str(), 0700), 0);
        }
        node_partner = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port),
                                     "--names", sendtest::kPartnerNames, "--record", partner_record(),
                                     "--objects", delivered(), "--state", state_file(), "--timeout", "20",
                                     "recv-init", "accept", "node"},
            tcptest::process::options{});
        ASSERT_EQ(tcptest::partner_port(*node_partner), port);
    }
    // More distributions, unless those left by killed runs fill the node's
    // small transmission pool.
    void queue_round() {
        if (secure_list().size() + kPerRound > kBacklog) return;
        for (int i = 0; i < kPerRound; ++i) {
            const int n = static_cast<int>(agents.size());
            const std::vector<uint8_t> server = sendtest::pattern(kServerBytes + static_cast<size_t>(n) * 13, 100 + n);
            agents.push_back(sendtest::pattern(kAgentBytes + static_cast<size_t>(n), 500 + n));
            queue({"--agent", write_file("agent" + std::to_string(n), agents.back()), "--server",
                   write_file("server" + std::to_string(n), server)});
            queued[std::string(server.begin(), server.end())] = n;
        }
    }
    // One router start; killed after `kill_after_us` unless negative. The
    // router's exit code.
    int run(long long kill_after_us) {
        start_node_partner();
        auto router = router_start();
        if (kill_after_us >= 0) {
            pid_t agent = 0;
            for (int i = 0; i < 2000 && agent == 0; ++i) {
                agent = agent_of(node.dir());
                if (agent == 0) usleep(1000);
            }
            usleep(static_cast<useconds_t>(kill_after_us));
            if (agent != 0) kill(agent, SIGKILL);
        }
        const int code = exit_code(*router);
        last_output = router->output();
        // A partner that the killed agent never reached would wait out its
        // time-out for the connection: it is ended then instead.
        if (zeltest::read_file(partner_record()).find("init ") == std::string::npos)
            node_partner.reset();
        else
            node_partner->wait(30000);
        return code;
    }
    std::string last_output;
};

TEST_F(zeltcps_kill_test, killed_at_random_moments_every_distribution_arrives_once_and_whole) {
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    // The first round runs whole and sets the span the kills fall in.
    queue_round();
    const long long begin = now_us();
    ASSERT_EQ(run(-1), 0) << last_output << log();
    const long long span_us = now_us() - begin;
    int killed = 0;
    for (int round = 1; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        queue_round();
        // The last round kills at once when no kill has landed yet: with few
        // rounds (the sanitizers' quarter) every drawn moment may fall after
        // the agent's end.
        const long long at = round == kRounds - 1 && killed == 0
                                 ? 0
                                 : std::uniform_int_distribution<long long>(0, span_us)(rng);
        const int code = run(at);
        ASSERT_TRUE(code == 137 || code == 0) << last_output << log();
        killed += code == 137;
        // The router's recovery leaves the node as a live task would.
        expect_consistent();
        expect_all_given_back();
    }
    EXPECT_GT(killed, 0);
    // Unkilled runs finish what the killed ones left.
    for (int i = 0; i < 5 && !secure_list().empty(); ++i) ASSERT_EQ(run(-1), 0) << last_output << log();
    EXPECT_TRUE(secure_list().empty()) << zeltest::zelnode({"show"}).out;
    expect_consistent();
    expect_all_given_back();

    // Every distribution delivered once, its objects byte-identical.
    killtest::expect_delivered_once(delivered(), queued, agents);
}

// A listener start killed while its first distribution is on the wire (the
// partner holds back its answer to the first CHECK): the listener gives back
// the token and, the node being quiet, the counts the task had made itself;
// the distribution's MU_ID waits for the partner's word, asked with a CQMU.
TEST_F(zeltcps_kill_test, listener_recovers_a_task_killed_mid_distribution) {
    const uint16_t id = queue({"--server", write_file("server", sendtest::pattern(300000, 9))});
    auto listener = listen_once();
    const std::string gate = path("gate");
    connect_partner({"ctl:REVERSE", "serve:gate=" + gate});
    ASSERT_TRUE(partner_reached("ctl CHECK")) << partner->output() << log();
    const pid_t agent = agent_of(node.dir());
    ASSERT_GT(agent, 0);
    kill(agent, SIGKILL);
    EXPECT_EQ(exit_code(*listener), 128 + SIGKILL) << listener->output();
    EXPECT_NE(listener->output().find("zelnode: recover: connection 0 MU_ID 1: CQMU queued"), std::string::npos)
        << listener->output();
    partner.reset();

    expect_consistent();
    expect_all_given_back();
    const int32_t tx = tx_of(id);
    ASSERT_NE(tx, TC_NO_ENTRY);
    EXPECT_EQ(this->tx(tx)->taken, 0);
    EXPECT_EQ(state_of(1), sendtest::state(MUID_STATE::TRANSFER_PENDING));
    EXPECT_GE(muid(1).cmuq_index, 0);
}

}  // namespace
