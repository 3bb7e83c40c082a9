// zelnode queue killed with SIGKILL at each of its durable steps and at
// random moments, then plain router starts only (no command a person would
// type): every distribution whose control block reached the secure list is
// sent once and whole, and nothing a killed queue made is left behind (no
// object record, data file or temporary file, the node check clean).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "tc/zeltcps/tests/zeltcps_node.h"
#include "tests/support/test_seed.h"

namespace {

// Random-moment kills of one run; set with ZEL_QUEUE_KILL_ROUNDS.
const int kRandomKills = zeltest::soak_rounds_from("ZEL_QUEUE_KILL_ROUNDS", 6);
constexpr size_t kServerBytes = 1u << 20;
constexpr size_t kAgentBytes = 900;

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct zelnode_queue_kill_test : zeltcpstest::zeltcps_node {
    std::string delivered() const { return path("delivered"); }
    int runs = 0;
    std::unique_ptr<tcptest::process> node_partner;
    std::map<std::string, int> made;   // server object bytes -> distribution number
    std::vector<bool> surely_queued;   // by distribution number: its queue ended after its entry
    int distributions = 0;

    // A new distribution's files; its number.
    int next_files(std::string* agent, std::string* server) {
        const int n = distributions++;
        const std::vector<uint8_t> s = sendtest::pattern(kServerBytes + static_cast<size_t>(n) * 7, 300 + n);
        made[std::string(s.begin(), s.end())] = n;
        surely_queued.push_back(false);
        *agent = write_file("agent" + std::to_string(n), sendtest::pattern(kAgentBytes + n, 700 + n));
        *server = write_file("server" + std::to_string(n), s);
        return n;
    }
    std::unique_ptr<tcptest::process> start_queue(const std::string& agent, const std::string& server,
                                                   const std::map<std::string, std::string>& env = {}) {
        tcptest::process::options opt;
        opt.env = env;
        return std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("zelnode"), "queue", "CONN0", "--agent", agent, "--server", server},
            opt);
    }
    // One plain router start against a partner node that keeps its registry
    // and deliveries from one conversation to the next.
    int plain_start() {
        ++runs;
        if (access(delivered().c_str(), F_OK) != 0) {
            EXPECT_EQ(mkdir(delivered().c_str(), 0700), 0);
        }
        const std::string record = path("partner.record." + std::to_string(runs));
        node_partner = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port),
                                     "--names", sendtest::kPartnerNames, "--record", record, "--objects",
                                     delivered(), "--state", path("partner.state"), "--timeout", "20", "recv-init",
                                     "accept", "node"},
            tcptest::process::options{});
        EXPECT_EQ(tcptest::partner_port(*node_partner), port);
        const int code = start_by_router();
        if (zeltest::read_file(record).find("init ") == std::string::npos)
            node_partner.reset();
        else
            node_partner->wait(30000);
        return code;
    }
    // What is in the objects folder beyond the store's own lock files.
    std::vector<std::string> object_files() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(node.path("objects"))) {
            const std::string name = e.path().filename().string();
            if (name != ".lock" && name != ".makers") out.push_back(name);
        }
        return out;
    }
};

TEST_F(zelnode_queue_kill_test, a_killed_queue_leaves_nothing_that_plain_starts_do_not_send_or_reclaim) {
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string agent, server;

    // At each durable step of the queue: the first object's record, its
    // content, its use counted, and the control block on the secure list.
    const std::string armed = path("die.armed");
    std::ofstream{armed};
    for (const char* point : {"fs_create", "admin_create.filled", "admin_create.stored", "queue.listed"}) {
        SCOPED_TRACE(point);
        const int n = next_files(&agent, &server);
        auto q = start_queue(agent, server, {{"ZEL_CO_DIE_AFTER", std::string(point) + ":" + armed}});
        const int status = q->wait(30000);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << " " << q->output();
        surely_queued[static_cast<size_t>(n)] = std::string(point) == "queue.listed";
    }
    // At random moments of a whole queue's span.
    const int timed = next_files(&agent, &server);
    const long long begin = now_us();
    auto whole = start_queue(agent, server);
    ASSERT_EQ(whole->wait(30000), 0) << whole->output();
    const long long span_us = now_us() - begin;
    surely_queued[static_cast<size_t>(timed)] = true;
    int killed = 0;
    for (int round = 0; round < kRandomKills; ++round) {
        const int n = next_files(&agent, &server);
        auto q = start_queue(agent, server);
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<long long>(0, span_us)(rng)));
        kill(q->pid(), SIGKILL);
        const int status = q->wait(30000);
        killed += WIFSIGNALED(status);
        // Ended by itself before the kill: queued whole.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) surely_queued[static_cast<size_t>(n)] = true;
        // Plain starts only, before the node's small pools fill up.
        if (round % 5 == 4 || round == kRandomKills - 1) {
            for (int i = 0; i < 4 && !secure_list().empty(); ++i) ASSERT_EQ(plain_start(), 0) << zelnode_output << log();
        }
    }
    std::printf("%d of %d queues killed at random moments\n", killed, kRandomKills);
    // One more with nothing to send: what killed queues made is reclaimed by
    // then whatever the order.
    ASSERT_EQ(plain_start(), 0) << zelnode_output << log();
    EXPECT_TRUE(secure_list().empty()) << zeltest::zelnode({"show"}).out;
    EXPECT_TRUE(zeltest::object_numbers(node.dir()).empty());
    EXPECT_TRUE(object_files().empty()) << object_files().front();
    expect_consistent();
    expect_all_given_back();

    // Each distribution at most once, whole; every one that surely reached
    // the secure list exactly once.
    std::vector<int> times(static_cast<size_t>(distributions), 0);
    for (int k = 1;; ++k) {
        const std::string got = zeltest::read_file(delivered() + "/dist-" + std::to_string(k) + ".server");
        if (got.empty()) break;
        const auto it = made.find(got);
        ASSERT_NE(it, made.end()) << "delivery " << k << " matches no queued server object";
        ++times[static_cast<size_t>(it->second)];
    }
    for (int n = 0; n < distributions; ++n) {
        EXPECT_LE(times[static_cast<size_t>(n)], 1) << "distribution " << n;
        if (surely_queued[static_cast<size_t>(n)]) {
            EXPECT_EQ(times[static_cast<size_t>(n)], 1) << "distribution " << n;
        }
    }
}

// A disk that fails the sync of the server object's data file, just before
// the record counts its bytes: the queue stops at once with exit 74, naming
// the file and the system's cause; no distribution is queued and no object
// is counted whole (the node check finds nothing taken for whole that is
// not). The same queue run again is queued, and plain starts send it once
// and reclaim what the stopped queue made.
TEST_F(zelnode_queue_kill_test, a_failed_sync_of_the_data_file_stops_the_queue_before_the_object_counts) {
    std::string agent, server;
    const int n = next_files(&agent, &server);
    auto q = start_queue(agent, server, {{"ZEL_FAIL_SYNC_SUFFIX", std::string(".") + FS_TYPE_SERVER}});
    const int status = q->wait(30000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 74) << status << " " << q->output();
    EXPECT_NE(q->output().find(node.path("objects/")), std::string::npos) << q->output();
    EXPECT_NE(q->output().find(std::string(".") + FS_TYPE_SERVER + " cannot be made durable before the node's records "
                                                                     "count it: its sync failed: " +
                               std::strerror(EIO)),
              std::string::npos)
        << q->output();
    EXPECT_TRUE(secure_list().empty()) << zeltest::zelnode({"show"}).out;
    // What it made is an ended maker's: its data file never took the
    // object's name, and the check finds both objects left to reclaim.
    const zeltest::zelnode_result check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 1) << check.out;
    int servers = 0;
    for (const uint32_t number : zeltest::object_numbers(node.dir())) {
        char name[32];
        std::snprintf(name, sizeof name, "%08X.%s", number, FS_TYPE_SERVER);
        if (check.out.find(name) == std::string::npos) continue;
        ++servers;
        EXPECT_FALSE(std::filesystem::exists(node.path(std::string("objects/") + name))) << name;
        EXPECT_NE(check.out.find(std::string(name) + " is named by no secure-list entry and its maker has ended"),
                  std::string::npos)
            << check.out;
        EXPECT_NE(check.out.find("objects/" + std::string(name) + ".tmp."), std::string::npos) << check.out;
    }
    EXPECT_EQ(servers, 1) << check.out;
    EXPECT_NE(check.out.find("3 faults found"), std::string::npos) << check.out;

    auto again = start_queue(agent, server);
    ASSERT_EQ(again->wait(30000), 0) << again->output();
    surely_queued[static_cast<size_t>(n)] = true;
    ASSERT_EQ(plain_start(), 0) << zelnode_output << log();
    ASSERT_EQ(plain_start(), 0) << zelnode_output << log();
    EXPECT_TRUE(secure_list().empty()) << zeltest::zelnode({"show"}).out;
    EXPECT_TRUE(zeltest::object_numbers(node.dir()).empty());
    EXPECT_TRUE(object_files().empty()) << object_files().front();
    expect_consistent();
    EXPECT_EQ(made[zeltest::read_file(delivered() + "/dist-1.server")], n);
    EXPECT_TRUE(zeltest::read_file(delivered() + "/dist-2.server").empty());
}

}  // namespace
