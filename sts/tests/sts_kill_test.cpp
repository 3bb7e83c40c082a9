// zelsts killed (kill -9) at random moments over many rounds, sending to the
// spool of the RB API: every request ends on the completed chain exactly
// once and is sent at least once, a request sent twice only where a task was
// killed, and no work entry is lost from the pool.
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "sts/tests/sts_fixture.h"
#include "tests/support/test_seed.h"

namespace {

using namespace ststest;

struct sts_kill : sts_node {
    // Killed tasks stay counted as running: room for every round.
    void SetUp() override { make_node("512", "65535", "RB.ONE"); }

    // The correlators of the send blocks kept in the spool, with their counts.
    std::map<std::string, int> spooled() {
        std::map<std::string, int> out;
        for (const char* rb : {"rb/RB.ONE", "rb/RB.TWO"}) {
            if (!std::filesystem::exists(node.path(rb))) continue;
            for (const auto& f : std::filesystem::directory_iterator(node.path(rb))) {
                if (f.path().filename().string().rfind(".tmp", 0) == 0) continue;
                const std::string block = zeltest::read_file(f.path());
                if (block.size() < RB_SEND_HEADER_SIZE + RR_OFF_CORRELATOR + 88) continue;
                const std::string correl = block.substr(RB_SEND_HEADER_SIZE + RR_OFF_CORRELATOR, 88);
                ++out[correl.substr(0, correl.find('\0'))];
            }
        }
        return out;
    }
};

TEST_F(sts_kill, tasks_killed_at_random_moments_lose_no_request_and_repeat_only_the_one_in_flight) {
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_us(0, 12000);
    const char* priorities[] = {"max", "high", "low"};
    std::map<uint16_t, std::string> scheduled;   // record id -> correlator
    int kills = 0;
    const int rounds = zeltest::soak_rounds_from("ZEL_KILL_ROUNDS", 60);
    for (int round = 0; round < rounds; ++round) {
        for (const char* conn : {"PARTNER1", "PARTNER2"}) {
            const std::string tag = std::string(conn) + "-" + std::to_string(round);
            scheduled[schedule(conn, priorities[random() % 3], make_record(600 + random() % 2000, tag))] = tag;
        }
        const std::string program = zeltest::bin_path("zelsts");
        const std::string base = node.dir();
        pid_t pid = fork();
        if (pid == 0) {
            setenv("OSTMBASE", base.c_str(), 1);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++kills;
        else ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    // Normal runs, to the same spool, take over what the killed ones left.
    for (int again = 0; again < 3; ++again) {
        std::string output;
        const int status = run({zeltest::bin_path("zelsts")}, {}, &output);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    }

    const auto sent = spooled();
    int repeats = 0;
    for (const auto& [rid, tag] : scheduled) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(status_of(record(rid)), RR_SENT);
        const auto found = sent.find(tag);
        ASSERT_NE(found, sent.end());
        repeats += found->second - 1;
    }
    EXPECT_EQ(sent.size(), scheduled.size());
    EXPECT_LE(repeats, kills);

    with_sw([&](sw_context& sw) {
        std::map<uint16_t, int> completed;
        const sw_chain_head& done = sw.header->completed;
        uint32_t walked = 0;
        for (uint16_t w = sw_get_head(nullptr, &sw, &done); w != SW_NONE; w = sw_get_next(nullptr, &sw, &done, w)) {
            const sw_work_entry* e = sw_get_ptr(nullptr, &sw, 0, w);
            EXPECT_EQ(e->flags, SW_E_READ | SW_E_SENT) << e->recptr;
            ++completed[e->recptr];
            ++walked;
        }
        EXPECT_EQ(walked, done.count);
        EXPECT_EQ(completed.size(), scheduled.size());
        for (const auto& [rid, n] : completed) EXPECT_EQ(n, 1) << rid;
        for (uint16_t i = 0; i < sw.header->queue_max; ++i) {
            const sw_conn_queue* q = zelsw::queue_at(&sw, i);
            if (!q->in_use) continue;
            EXPECT_EQ(q->current_work, SW_NONE) << i;
            for (const auto& c : q->chain) EXPECT_EQ(c.count, 0) << i;
        }
        EXPECT_EQ(done.count + sw.header->free_count, sw.header->entry_max);
    });
}

}  // namespace
