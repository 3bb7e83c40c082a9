// The services' recovery after a send task's death, with real processes: a
// send task started by zelnode start as the router starts zeltcps, killed
// with SIGKILL at random moments of its distributions; the router gives back
// what it held, the node is consistent, and the next start goes on so that
// every distribution is carried by one MU_ID and either sent whole or asked
// about with a CQMU, none stuck and none sent under a second MU_ID.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "admin/zelnode.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

constexpr int kDistributions = 3;
constexpr char kPartnerNames[] = "NETB.NODEB/NETA.NODEA";
constexpr uint16_t kSend = static_cast<uint16_t>(TC_DIRECTION::SEND);

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// What a partner was sent over one conversation, by MU_ID.
struct received {
    std::set<uint32_t> whole;     // distribution MUs that ended with their suffix
    std::set<uint32_t> dmus;      // every distribution MU begun
    std::set<uint32_t> queried;   // CQMUs
};

void read_record(const std::string& path, received& r) {
    for (const std::string& line : tcptest::record_lines(path)) {
        unsigned n = 0, id = 0, mu_id = 0, instance = 0;
        if (std::sscanf(line.c_str(), "dmu %u %x %u %u", &n, &id, &mu_id, &instance) == 4) {
            r.dmus.insert(mu_id);
            if (line.find("broken") == std::string::npos) r.whole.insert(mu_id);
        } else if (line.rfind("unit 000e1579", 0) == 0 && line.size() >= 25) {
            // X'000E' X'1579', X'06' X'03' MU_ID, X'04' X'06' instance
            r.queried.insert(static_cast<uint32_t>(std::stoul(line.substr(17, 8), nullptr, 16)));
        }
    }
}

// The node's shared state as the tests read it.
struct node_state {
    unsigned slots_claimed = 0, taken = 0, in_transit = 0, locks = 0;
    tc_conn_counts counts{};
    uint16_t total = 0;
    std::map<uint16_t, int32_t> mu_id_of;   // secure-list id -> MU_ID of its entry (0 none)
    std::map<int32_t, uint16_t> state_of;   // MU_ID -> state
};

node_state read_state() {
    node_state s;
    tws* ws = zeltest::attach_task(kSend, 0);
    if (!ws) return s;
    for (const tc_token_slot& slot : ws->ctl->token) s.slots_claimed += slot.in_use != 0;
    s.counts = ws->ctl->conn[0].counts[kSend];
    s.total = ws->ctl->task_total[kSend];
    for (int32_t m : ws->muid_seg->lock_table.slot[0][kSend]) s.locks += m != 0;
    for (const tc_tx_prty_queue& q : ws->txlist->conn[0].prty) {
        for (int32_t i = q.first; i >= 0;) {
            const tc_tx_entry* tx = tc_tx_at(ws, i, "read_state", "test");
            s.taken += tx->taken;
            int32_t mu_id = 0;
            if (tx->muid_index >= 0) {
                const tc_muid_entry* m = tc_muid_at(ws, tx->muid_index, "read_state", "test");
                mu_id = m->mu_id;
                s.state_of[mu_id] = m->state;
                s.in_transit += m->state == static_cast<uint16_t>(MUID_STATE::IN_TRANSIT);
            }
            s.mu_id_of[tx->sl_entry_id] = mu_id;
            i = tx->next;
        }
    }
    zeltest::detach_task(ws);
    return s;
}

// A folder in memory where the machine has one, else /tmp: what the kill
// rounds kill is processes, never the machine, and each round would
// otherwise wait for the disk while its node is made and queued.
std::string memory_folder() {
    struct stat st {};
    return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// A node (in `parent`) with its distributions queued, a link named zeltcps
// to the test's send task, and one router start of it against a recording
// partner.
struct round_node {
    zeltest::temp_node node;
    zeltest::temp_dir files;
    int port;
    std::string agent;
    std::unique_ptr<tcptest::process> partner, router;
    int runs = 0;

    explicit round_node(int p, const std::string& parent = "/tmp", size_t object_bytes = 150000)
        : node(parent), port(p), agent(files.dir() + "/zeltcps") {
        const std::string conn = tcptest::tcp_conn("CONN0", "NETB.NODEB", "127.0.0.1") + " RETRY_LIMIT=3";
        EXPECT_TRUE(zeltest::init_node(tcptest::node_config("NETA.NODEA", 10, port, 0, {conn})));
        EXPECT_TRUE(zeltest::ensure_lock_owner_segment());
        EXPECT_EQ(symlink(tcptest::bin("router_task").c_str(), agent.c_str()), 0);
        const std::string server = files.dir() + "/server";
        const std::vector<uint8_t> bytes = pattern(object_bytes, 21);
        std::ofstream(server, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
        for (int i = 0; i < kDistributions; ++i) {
            const zeltest::zelnode_result r = zeltest::zelnode({"queue", "CONN0", "--server", server});
            EXPECT_EQ(r.code, 0) << r.out;
        }
    }
    std::string record(int run) const { return files.dir() + "/record." + std::to_string(run); }
    // Starts the partner (serving as `serve` says) and the router's start of
    // the agent; the agent's pid.
    pid_t start(const std::string& serve = "serve") {
        ++runs;
        partner = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port), "--names",
                                     kPartnerNames, "--timeout", "20", "--record", record(runs), "--objects",
                                     files.dir(), "recv-init", "accept", serve},
            tcptest::process::options{});
        EXPECT_EQ(tcptest::partner_port(*partner), port);
        tcptest::process::options env{node.dir(), {}, ""};
        if (geteuid() != 0) env.env["ZEL_TCP_LOCAL_PORTS"] = "39000-39999";
        router = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("zelnode"), "start", agent, "CONN0"}, env);
        const std::string line = router->wait_line("pid ", 10000);
        return line.empty() ? 0 : static_cast<pid_t>(std::atoi(line.c_str() + 4));
    }
    // The router's end: its exit status (-1 when it had to be killed).
    // A partner that the killed agent never reached would wait out its
    // time-out for the connection: it is ended then instead.
    int finish() {
        const int status = router->wait(30000);
        if (zeltest::read_file(record(runs)).find("init ") == std::string::npos)
            partner.reset();
        else
            partner->wait(30000);
        return status;
    }
    int check() {
        const zeltest::zelnode_result r = zeltest::zelnode({"check"});
        last_check = r.out;
        return r.code;
    }
    std::string last_check;
};

// Until the process has ended (its locks are gone with it); it is not this
// process's child.
void wait_gone(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 2000; ++i) {
        const std::string text = zeltest::read_file(stat);
        const size_t paren = text.rfind(')');
        if (text.empty() || (paren != std::string::npos && text.compare(paren + 1, 3, " Z ") == 0)) return;
        usleep(5000);
    }
}

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The test's task leaves every distribution it sent waiting for the
// partner's report, which the recording partner never gives: a run to its
// end is one whose distributions the start names as not yet delivered.
constexpr int kRunEnded = zelnode::EXIT_UNDELIVERED;

// After the router's recovery nothing of the dead task is left: no token,
// no count, no lock, no entry taken or left in transit.
void expect_given_back(round_node& r) {
    EXPECT_EQ(r.check(), 0) << r.last_check;
    const node_state s = read_state();
    EXPECT_EQ(s.slots_claimed, 0u);
    EXPECT_EQ(s.counts.tasks, 0u);
    EXPECT_EQ(s.counts.conversations, 0u);
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.locks, 0u);
    EXPECT_EQ(s.taken, 0u);
    EXPECT_EQ(s.in_transit, 0u);
    EXPECT_EQ(s.mu_id_of.size(), static_cast<size_t>(kDistributions));
}

TEST(zelnode_recover, router_gives_back_what_a_killed_task_held_and_the_next_start_goes_on) {
    const int port = tcptest::free_port();
    ASSERT_NE(port, 0);
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    long long span_us = 0;
    int killed = 0;
    const int rounds = zeltest::soak_rounds_from("ZEL_KILL_ROUNDS", 21);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        round_node r(port, memory_folder());
        const pid_t agent = r.start();
        ASSERT_GT(agent, 0) << r.router->output();
        if (round == 0) {
            // The first round runs whole and sets the span the kills fall
            // in: the agent's life from the moment its pid is known.
            const long long begin = now_us();
            wait_gone(agent);
            span_us = now_us() - begin;
            ASSERT_EQ(exit_code(r.finish()), kRunEnded) << r.router->output();
            expect_given_back(r);
            continue;
        }
        // The last round kills at once when no kill has landed yet (few
        // rounds under the sanitizers).
        if (round < rounds - 1 || killed > 0)
            usleep(static_cast<useconds_t>(std::uniform_int_distribution<long long>(0, span_us)(rng)));
        kill(agent, SIGKILL);
        const int status = r.finish();
        // 128 + 9 when the kill found it running; as above when it had ended.
        ASSERT_TRUE(exit_code(status) == 137 || exit_code(status) == kRunEnded) << r.router->output();
        killed += exit_code(status) == 137;
        expect_given_back(r);
        received first;
        read_record(r.record(1), first);

        r.start();
        ASSERT_EQ(exit_code(r.finish()), kRunEnded) << r.router->output();
        EXPECT_NE(r.router->output().find("done"), std::string::npos) << r.router->output();
        expect_given_back(r);
        received second;
        read_record(r.record(2), second);

        // Every distribution has its one MU_ID, now waiting for the partner's
        // report, and the partner has it whole or was asked about it.
        const node_state s = read_state();
        std::set<int32_t> mu_ids;
        for (const auto& [sl_id, mu_id] : s.mu_id_of) {
            SCOPED_TRACE("MU_ID " + std::to_string(mu_id));
            ASSERT_GT(mu_id, 0);
            mu_ids.insert(mu_id);
            EXPECT_EQ(s.state_of.at(mu_id), static_cast<uint16_t>(MUID_STATE::TRANSFER_PENDING));
            const auto m = static_cast<uint32_t>(mu_id);
            EXPECT_TRUE(first.whole.count(m) || second.whole.count(m) || second.queried.count(m));
        }
        EXPECT_EQ(mu_ids.size(), static_cast<size_t>(kDistributions));
        // No distribution went out under a MU_ID the registry does not hold.
        for (const received* got : {&first, &second})
            for (uint32_t m : got->dmus) EXPECT_TRUE(mu_ids.count(static_cast<int32_t>(m))) << m;
    }
    EXPECT_GT(killed, 0);
}

// Two router starts on one connection: the first task is killed while its
// router is stopped, the second ends normally after giving back what it
// held. The second router's recovery finds the first task dead and gives
// back its slot and the counts it held; the first router, going on, gives
// nothing back a second time.
TEST(zelnode_recover, a_dead_tasks_holdings_go_back_once_whichever_router_finds_it) {
    const int port = tcptest::free_port();
    ASSERT_NE(port, 0);
    // Objects larger than the socket's buffers, read slowly: the first task
    // is still sending when it is killed, and holds its slot.
    round_node r(port, "/tmp", 8u << 20);
    const pid_t first = r.start("serve:delay=1");
    ASSERT_GT(first, 0) << r.router->output();
    ASSERT_FALSE(r.router->wait_line("dist", 20000).empty()) << r.router->output();
    std::unique_ptr<tcptest::process> first_router = std::move(r.router);
    ASSERT_EQ(kill(first_router->pid(), SIGSTOP), 0);
    kill(first, SIGKILL);
    r.partner.reset();
    wait_gone(first);

    ASSERT_GT(r.start(), 0) << r.router->output();
    ASSERT_EQ(exit_code(r.finish()), kRunEnded) << r.router->output();
    const node_state between = read_state();
    EXPECT_EQ(between.slots_claimed, 0u) << r.router->output();
    EXPECT_EQ(between.counts.tasks, 0u) << r.router->output();
    EXPECT_EQ(between.total, 0u) << r.router->output();

    ASSERT_EQ(kill(first_router->pid(), SIGCONT), 0);
    EXPECT_EQ(exit_code(first_router->wait(30000)), 137) << first_router->output();
    expect_given_back(r);
}

// zelnode recover for a person: on a node where no task lives, tokens,
// counts and taken entries left by tasks that were never recovered are given
// back, and the command says what it did.
TEST(zelnode_recover, command_gives_back_on_a_quiet_node) {
    const int port = tcptest::free_port();
    ASSERT_NE(port, 0);
    // Objects larger than the socket's buffers, read slowly: the agent is
    // still sending when it is killed.
    round_node r(port, "/tmp", 8u << 20);
    // A task killed while its router was killed too: nothing recovered it.
    const pid_t agent = r.start("serve:delay=1");
    ASSERT_GT(agent, 0);
    ASSERT_FALSE(r.router->wait_line("dist", 20000).empty()) << r.router->output();
    r.router.reset();   // SIGKILL to the router first: nobody recovers after the agent
    kill(agent, SIGKILL);
    r.partner.reset();
    wait_gone(agent);
    node_state left = read_state();
    EXPECT_EQ(left.slots_claimed, 1u);
    EXPECT_EQ(left.counts.tasks, 1u);
    EXPECT_EQ(left.total, 1u);

    const zeltest::zelnode_result done = zeltest::zelnode({"recover"});
    EXPECT_EQ(done.code, 0) << done.out;
    EXPECT_NE(done.out.find("token slot 0 of an ended task freed"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("recovered"), std::string::npos) << done.out;
    expect_given_back(r);
    // Run again, it finds nothing more to give back.
    const zeltest::zelnode_result again = zeltest::zelnode({"recover"});
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(again.out.find("freed"), std::string::npos) << again.out;
}

}  // namespace
