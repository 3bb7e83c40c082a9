// A large server object sent while zeltcps is killed again and again in
// the middle of it (kill -9, the router's recovery after each): every next
// start asks the partner where it stands before it sends again, so every
// restart resumes beyond the one before, and the object arrives whole and
// once within a bounded number of rounds. The partner double plays one
// node for the whole soak, keeping what it holds across conversations.
//
// ZEL_SOAK_ROUNDS sets the kills (default 4); ZEL_TEST_SEED replays the
// moments.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

constexpr size_t kObjectBytes = 64u << 20;
constexpr long kProgressBytes = 2l << 20;   // new bytes at the partner before a kill

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

struct zeltcps_restart_soak : zeltcpstest::zeltcps_node {
    // Each restart is a new MU instance: the retry limit (a restart from
    // the start once the instances are used up) is set beyond the soak's.
    zeltcps_restart_soak() {
        select_timeout = 2;
        retry_limit = 250;
    }
};

TEST_F(zeltcps_restart_soak, every_restart_resumes_beyond_the_last_and_the_object_arrives_once) {
    const unsigned rounds = env_number("ZEL_SOAK_ROUNDS", 4);
    const unsigned seed = env_number("ZEL_TEST_SEED", static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    std::printf("seed %u (ZEL_TEST_SEED), %u kills (ZEL_SOAK_ROUNDS)\n", seed, rounds);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    const std::vector<uint8_t> object = sendtest::pattern(kObjectBytes, 70);
    queue({"--server", write_file("object", object)});
    const std::string state = path("partner.state");
    std::ofstream(state) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
    ASSERT_TRUE(start_partner({"--state", state, "--repeat", "0", "node"}));
    const std::string held = state + ".work/mu-1.server";
    const auto delivered = [&] { return !record_of("delivered ").empty(); };

    unsigned kills = 0;
    for (unsigned round = 0; round < rounds && !delivered(); ++round) {
        const size_t resumed_before = record_of("node dcmu 1 ").size();
        auto router = router_start();
        // Killed only after it has moved the object on, at a random moment:
        // beyond the point this round's continuation resumes from, not
        // beyond what the partner held when the last agent died, as bytes
        // still in flight then reach the partner later.
        bool moved = false;
        for (int i = 0; i < 3000 && !moved && !delivered(); ++i) {
            const std::vector<std::string> resumed = record_of("node dcmu 1 ");
            if (round == 0 || resumed.size() > resumed_before) {
                const size_t at = round == 0 ? std::string::npos : resumed.back().find("restart=");
                const long from = at == std::string::npos ? 0 : std::stol(resumed.back().substr(at + 8));
                moved = file_size(held) >= from + kProgressBytes;
            }
            if (!moved) usleep(2000);
        }
        if (moved) {
            usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(rng));
            if (const pid_t agent = zeltcpstest::child_of(router->pid()); agent > 0 && kill(agent, SIGKILL) == 0) ++kills;
        }
        router->wait(60000);
    }
    // Then one plain start finishes it (or, killed after the delivery,
    // hears of it and purges it).
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();

    std::vector<unsigned long long> restarts;
    for (const std::string& l : record_of("node dcmu 1 ")) {
        const size_t at = l.find("restart=");
        ASSERT_NE(at, std::string::npos) << l;
        restarts.push_back(std::stoull(l.substr(at + 8)));
    }
    std::ostringstream seen;
    for (unsigned long long r : restarts) seen << r << ' ';
    std::printf("restart points %safter %u kills\n", seen.str().c_str(), kills);
    for (size_t i = 1; i < restarts.size(); ++i) EXPECT_GT(restarts[i], restarts[i - 1]);
    // One DTMU and at most one continuation per kill.
    EXPECT_EQ(record_of("node dtmu 1 ").size(), 1u);
    EXPECT_LE(restarts.size(), static_cast<size_t>(kills));
    ASSERT_EQ(record_of("delivered ").size(), 1u) << log();
    EXPECT_TRUE(read_bytes(objects() + "/dist-1.server") == object);
    EXPECT_TRUE(secure_list().empty());
    expect_consistent();
}

}  // namespace
