// Restarts that never go back: zeltcps killed at each point where one step
// of a restart makes two durable writes (a test hook kills it between them),
// then plain starts, against the partner double that plays one node for the
// whole test and keeps what it holds. The partner's object arrives once and
// byte for byte, no continuation starts below the bytes the partner held,
// and no MU instance is sent twice. And the agent killed in every round of
// a distribution, on a connection whose retry limit is 3: a death of the
// node's own agent is no failure of the partner's, so the distribution is
// neither terminated nor sent again from its first byte.
//
// ZEL_LOCAL_KILL_ROUNDS sets the kills of the retry-limit test (default 5),
// ZEL_EARLY_KILL_ROUNDS those of the early-kill soak (default 8);
// ZEL_TEST_SEED replays the soak's moments.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"
#include "tests/support/test_seed.h"

#include <random>

namespace {

constexpr size_t kObjectBytes = 24u << 20;
constexpr long kProgressBytes = 1l << 20;   // new bytes at the partner before a kill

long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

struct zeltcps_restart_point_test : zeltcpstest::zeltcps_node {
    std::string state;                 // the partner node's registry
    std::vector<std::string> records;  // of the partners that ended, in order
    std::vector<uint8_t> object;
    size_t object_bytes = kObjectBytes;

    zeltcps_restart_point_test() { select_timeout = 2; }

    void SetUp() override {
        zeltcps_node::SetUp();
        object = sendtest::pattern(object_bytes, 33);
        queue({"--server", write_file("object", object)});
        state = path("partner.state");
        std::ofstream(state) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
    }
    // The partner node, for any number of conversations.
    void start_node_partner() { ASSERT_TRUE(start_partner({"--state", state, "--repeat", "0", "node"})); }
    // Ends the partner running now, keeping its record.
    void stop_partner() {
        if (!partner) return;
        kill(partner->pid(), SIGTERM);
        partner->wait(10000);
        const std::vector<std::string> r = record();
        records.insert(records.end(), r.begin(), r.end());
        partner.reset();
    }
    // Every record line so far, the running partner's last.
    std::vector<std::string> all_records() const {
        std::vector<std::string> out = records;
        if (partner) {
            const std::vector<std::string> r = record();
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
    std::vector<std::string> lines_of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : all_records())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    bool delivered() const { return !lines_of("delivered ").empty(); }
    // The key of secure-list element `id`.
    std::array<uint8_t, 8> element_key(uint16_t id) {
        std::vector<uint8_t> element(CO_SECQ_MAX_ELEMENT);
        uint32_t length = CO_SECQ_MAX_ELEMENT;
        std::array<uint8_t, 8> key{};
        EXPECT_EQ(co_getelt_secq(t, t->seq_queue, element.data(), &length, id, key.data()), 0);
        return key;
    }
    std::string held_path(int mu_id) const { return state + ".work/mu-" + std::to_string(mu_id) + ".server"; }

    // A router start killed once the partner holds kProgressBytes of MU
    // `mu_id` beyond the point this start resumes from, looked at every
    // 0.2 ms: the agent sends megabytes a millisecond, and a later look
    // lets it send the whole object first. False when it ended first.
    bool start_and_kill(int mu_id) {
        const std::string prefix = "node dcmu " + std::to_string(mu_id) + " ";
        const size_t resumed_before = lines_of(prefix).size();
        const bool first = lines_of("node dtmu " + std::to_string(mu_id) + " ").empty();
        auto router = router_start();
        bool moved = false;
        for (int i = 0; i < 50000 && !moved && !delivered(); ++i) {
            const std::vector<std::string> resumed = lines_of(prefix);
            if (first || resumed.size() > resumed_before) {
                const size_t at = first ? std::string::npos : resumed.back().find("restart=");
                const long from = at == std::string::npos ? 0 : std::stol(resumed.back().substr(at + 8));
                moved = file_size(held_path(mu_id)) >= from + kProgressBytes;
            }
            if (!moved) usleep(200);
        }
        bool killed = false;
        if (moved) {
            if (const pid_t agent = zeltcpstest::child_of(router->pid()); agent > 0) killed = kill(agent, SIGKILL) == 0;
        }
        router->wait(60000);
        return killed;
    }
    // A router start whose agent kills itself at `point` (armed by a file).
    void start_dying_at(const std::string& point) {
        const std::string armed = path("die.armed");
        std::ofstream(armed) << "armed";
        setenv("ZEL_CO_DIE_AFTER", (point + ":" + armed).c_str(), 1);
        const int code = start_by_router();
        unsetenv("ZEL_CO_DIE_AFTER");
        std::remove(armed.c_str());
        EXPECT_NE(code, TS_RESULT_DONE) << "the agent did not reach " << point << "\n" << zelnode_output << log();
    }
    // Plain starts until the partner has the distribution (at most three).
    void plain_starts() {
        for (int i = 0; i < 3 && !delivered(); ++i) EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output;
        // One more hears of a completion whose report the last one missed.
        if (!secure_list().empty()) {
            EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output;
        }
    }

    // What the partner saw: each MU's instances strictly rising, no
    // continuation below the bytes it held when it last suspended the MU,
    // and the object delivered once, byte for byte. `dtmus` MUs were started
    // from their first byte.
    void expect_never_back(size_t dtmus, size_t deliveries = 1) {
        std::map<unsigned, long> instance;   // last instance sent, per MU_ID
        std::map<unsigned, long> held;       // bytes of the server object held at the last suspension
        size_t starts = 0;
        for (const std::string& l : all_records()) {
            std::istringstream in(l);
            std::string w1, w2;
            unsigned mu = 0;
            in >> w1 >> w2 >> mu;
            if (w1 != "node") continue;
            if (w2 == "suspended") {
                std::string structure;
                long bytes = 0;
                in >> structure >> bytes;
                held[mu] = structure == "1574" ? bytes : 0;
            } else if (w2 == "dtmu" || w2 == "dcmu") {
                long inst = 0;
                std::string restart;
                in >> inst >> restart;
                EXPECT_GT(inst, instance[mu]) << "instance used again: " << l;
                instance[mu] = inst;
                if (w2 == "dtmu") ++starts;
                const long from = std::stol(restart.substr(8));
                if (w2 == "dcmu") {
                    EXPECT_GE(from - 1, held[mu]) << "below the partner's held bytes: " << l;
                }
            }
        }
        EXPECT_EQ(starts, dtmus) << "sent again from the first byte";
        ASSERT_EQ(lines_of("delivered ").size(), deliveries) << log();
        if (deliveries == 1) {
            EXPECT_TRUE(read_bytes(objects() + "/dist-1.server") == object);
        }
        EXPECT_TRUE(secure_list().empty());
        expect_consistent();
    }
};

// Each point where a step of a restart writes twice, with what leads there.
struct kill_case {
    const char* name;
    int kills_before;     // instances killed in the middle first
    const char* point;
};
const kill_case kKillCases[] = {
    // The partner's restart point and SUSPENDED, after a first instance and
    // after a continuation were killed.
    {"restart_point_after_a_first_instance", 1, "ts_retry_on_crmu.restart_point"},
    {"restart_point_after_a_continuation", 2, "ts_retry_on_crmu.restart_point"},
    // A new MU_ID and the block that names it.
    {"mu_id_assigned", 0, "ts_send_dist.assigned"},
};

struct zeltcps_restart_kill_point : zeltcps_restart_point_test, ::testing::WithParamInterface<kill_case> {};

TEST_P(zeltcps_restart_kill_point, a_kill_between_the_two_writes_never_goes_back) {
    const kill_case& k = GetParam();
    start_node_partner();
    for (int i = 0; i < k.kills_before; ++i) ASSERT_TRUE(start_and_kill(1)) << "round " << i << "\n" << log();
    start_dying_at(k.point);
    plain_starts();
    expect_never_back(1);
}

INSTANTIATE_TEST_SUITE_P(points, zeltcps_restart_kill_point, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<kill_case>& info) { return std::string(info.param.name); });

// The purge before a resend from the first byte (the partner ended the MU)
// and the block that still names the purged MU_ID: the next start sends it
// under a new MU_ID from the start, once.
TEST_F(zeltcps_restart_point_test, a_kill_between_a_purge_for_a_resend_and_its_block_sends_it_once_under_a_new_mu_id) {
    start_node_partner();
    ASSERT_TRUE(start_and_kill(1)) << log();
    stop_partner();
    // The partner answers the query about MU_ID 1 with TERMINATED.
    ASSERT_TRUE(start_partner({"serve", "crmu:0x05:1:1", "wait-close"}));
    start_dying_at("ts_purge_for_resend.purged");
    stop_partner();
    const zeltest::zelnode_result check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 0) << check.out;
    start_node_partner();
    plain_starts();
    EXPECT_EQ(lines_of("node dtmu 2 1 ").size(), 1u);
    expect_never_back(2);
}

struct zeltcps_local_kill_test : zeltcps_restart_point_test {
    // An object far larger than what the sockets hold: a kill that comes
    // late still finds the unit going out.
    zeltcps_local_kill_test() {
        retry_limit = 2;
        object_bytes = 64u << 20;
    }
};

// RETRY_LIMIT=2 and the agent killed in every round, more rounds than the
// limit: each start resumes where the partner stands; the distribution is
// never terminated nor sent from its first byte again.
// The node's records count the deaths beside the control block, whose
// bytes X'1C'-X'1F' the format reserves: they stay zero in every round, and
// the count goes with the distribution.
// Rounds go on until more deaths than the limit are counted: a kill that
// lands once the whole unit has gone out counts none, its instance no
// longer in transit.
TEST_F(zeltcps_local_kill_test, kills_of_the_own_agent_spend_no_retry) {
    const int rounds = zeltest::rounds_from("ZEL_LOCAL_KILL_ROUNDS", 10);
    start_node_partner();
    int kills = 0;
    uint16_t counted = 0;
    for (int round = 0; round < rounds && !delivered() && counted <= retry_limit; ++round) {
        kills += start_and_kill(1);
        for (uint16_t id : secure_list()) {
            const std::vector<uint8_t> element = zeltest::queue_element(node.dir(), TC_SEQ_QUEUE.name, id);
            ASSERT_GE(element.size(), sizeof(ds_control_block));
            EXPECT_EQ(std::vector<uint8_t>(element.begin() + 0x1C, element.begin() + 0x20), std::vector<uint8_t>(4, 0))
                << "element " << id << " after round " << round;
            co_local_deaths deaths;
            const ds_control_block cb = stored_cb(id);
            ASSERT_EQ(co_get_deaths_secq(t, t->seq_queue, id, element_key(id).data(), cb.entry_mu_id, &deaths), 0);
            counted = std::max(counted, deaths.count);
        }
    }
    std::printf("%d kills, %u counted\n", kills, unsigned{counted});
    EXPECT_GT(kills, retry_limit) << "more kills than the retry limit are needed to show it";
    EXPECT_GT(counted, retry_limit) << "the deaths are counted in the records";
    plain_starts();
    EXPECT_EQ(logged(40645), 0u) << "terminated\n" << log();
    expect_never_back(1);
    EXPECT_EQ(zeltest::records_value(node.dir(), "SELECT count(*) FROM local_deaths"), 0);
}

// Kills at random moments weighted to the first ones of a conversation
// (its allocation, the registry reset, the query exchange, the first
// pieces), each followed by the router's recovery, on a connection whose
// retry limit is 3; then plain starts. The partner sees no instance twice,
// no continuation below what it held, each distribution begun from its
// first byte once, and every one delivered once, byte for byte.
TEST_F(zeltcps_local_kill_test, early_kills_at_random_moments_never_go_back) {
    const int rounds = zeltest::rounds_from("ZEL_EARLY_KILL_ROUNDS", 8);
    std::mt19937 random(zeltest::test_seed());
    const std::vector<uint8_t> small = sendtest::pattern(300000, 34);
    queue({"--server", write_file("small", small)});
    start_node_partner();
    for (int round = 0; round < rounds && lines_of("delivered ").size() < 2; ++round) {
        auto router = router_start();
        pid_t agent = 0;
        for (int i = 0; i < 5000 && agent <= 0 && kill(router->pid(), 0) == 0; ++i) {
            agent = zeltcpstest::child_of(router->pid());
            if (agent <= 0) usleep(200);
        }
        // Most kills in the first few milliseconds, some later.
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        usleep(static_cast<useconds_t>(u * u * u * 60000));
        if (agent > 0) kill(agent, SIGKILL);
        router->wait(60000);
    }
    for (int i = 0; i < 5 && (lines_of("delivered ").size() < 2 || !secure_list().empty()); ++i)
        EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output;
    // Each distribution's MU began from its first byte once.
    expect_never_back(2, 2);
    std::vector<std::vector<uint8_t>> got = delivered_objects(), want{object, small};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want);
}

}  // namespace
