// Counts that no live task holds never pass for a live task. Each way a
// router start can leave its counts behind (refused before its token check,
// killed together with zelnode, or killed while the disk is full so that
// the recovery cannot open the node's records) is followed by a
// conversation that fails while a completion report is awaited: the node
// services still ask the partner about that distribution, and one plain
// start then delivers every distribution once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "admin/zelnode.h"
#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

struct leak_case {
    const char* name;
};
const leak_case kLeaks[] = {
    {"start_refused_before_its_token_check"},
    {"zelnode_and_its_agent_killed_together"},
    {"agent_killed_while_the_disk_is_full"},
};

struct zeltcps_leaked_count_test : zeltcpstest::zeltcps_node, ::testing::WithParamInterface<leak_case> {
    zeltcps_leaked_count_test() { select_timeout = 5; }

    std::vector<std::vector<uint8_t>> servers;
    std::string state() const { return path("partner.state"); }


    // A router start whose agent is running (it holds its token and its
    // conversation), against a partner that takes the conversation.
    std::unique_ptr<tcptest::process> running_start() {
        EXPECT_TRUE(start_partner({"serve", "sleep:20000"}));
        auto router = router_start();
        for (int i = 0; i < 3000 && (tokens_in_use() == 0 || conn_conversations() == 0); ++i) usleep(2000);
        EXPECT_EQ(tokens_in_use(), 1) << log();
        return router;
    }

    void leave_counts_behind(const std::string& how) {
        if (how == "start_refused_before_its_token_check") {
            setenv("ZEL_CO_MALLOC_FAIL", (std::string(TC_DATA_BUFFER_TAG) + ":1").c_str(), 1);
            EXPECT_NE(start_by_router(), TS_RESULT_DONE) << zelnode_output;
            unsetenv("ZEL_CO_MALLOC_FAIL");
        } else if (how == "zelnode_and_its_agent_killed_together") {
            auto router = running_start();
            const pid_t agent = zeltcpstest::child_of(router->pid());
            ASSERT_GT(agent, 0);
            kill(router->pid(), SIGKILL);
            kill(agent, SIGKILL);
            router->wait(30000);
            for (int i = 0; i < 3000 && kill(agent, 0) == 0; ++i) usleep(2000);
            // Nobody gave anything back: the check names the counts.
            const zeltest::zelnode_result check = zeltest::zelnode({"check"});
            EXPECT_NE(check.out.find("counted, no task of it lives"), std::string::npos) << check.out;
        } else {
            const std::string full = path("disk.full");
            setenv("ZEL_CO_FULL_DISK", full.c_str(), 1);
            auto router = running_start();
            unsetenv("ZEL_CO_FULL_DISK");
            const pid_t agent = zeltcpstest::child_of(router->pid());
            ASSERT_GT(agent, 0);
            // Stopped first: the agent itself never meets the full disk.
            kill(agent, SIGSTOP);
            std::ofstream{full};
            kill(agent, SIGKILL);
            router->wait(30000);
            zelnode_output = router->output();
            EXPECT_NE(zelnode_output.find("held by ended tasks given back"), std::string::npos) << zelnode_output;
            EXPECT_EQ(zelnode_output.find("the node lacks"), std::string::npos) << zelnode_output;
            std::remove(full.c_str());
        }
        partner.reset();
    }
};

TEST_P(zeltcps_leaked_count_test, a_report_awaited_failure_after_it_is_still_asked_about_and_one_start_delivers_all) {
    leave_counts_behind(GetParam().name);
    if (HasFatalFailure()) return;
    std::ofstream(state()) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
    for (uint32_t i = 0; i < 3; ++i) {
        servers.push_back(sendtest::pattern(30000 + 7000 * i, 60 + i));
        queue({"--server", write_file("server" + std::to_string(i), servers.back())});
    }
    // The conversation fails while the first distribution's report is
    // awaited; the task ends by itself.
    ASSERT_TRUE(start_partner({"--state", state(), "--repeat", "0", "node:fault=close"}));
    EXPECT_EQ(start_by_router(), zelnode::EXIT_UNDELIVERED) << zelnode_output << log();
    EXPECT_NE(zelnode_output.find(": CQMU queued"), std::string::npos) << zelnode_output;
    // One plain start.
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
    // Each once, byte for byte (the one in doubt may come after the rest).
    std::vector<std::vector<uint8_t>> got = delivered_objects(), want = servers;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want) << got.size() << " delivered\n" << zelnode_output << log();
    EXPECT_TRUE(secure_list().empty());
    expect_consistent();
    // Counts that nobody gave back (zelnode killed with its agent) stay
    // noted by the check until a recovery on a node where no task lives.
    if (std::string(GetParam().name) == "zelnode_and_its_agent_killed_together") {
        const zeltest::zelnode_result r = zeltest::zelnode({"recover"});
        EXPECT_EQ(r.code, 0) << r.out;
    }
    expect_all_given_back();
}

INSTANTIATE_TEST_SUITE_P(leaks, zeltcps_leaked_count_test, ::testing::ValuesIn(kLeaks),
                         [](const ::testing::TestParamInfo<leak_case>& i) { return std::string(i.param.name); });

}  // namespace
