// The SNA-server stand-in killed with its zeltr processes while they hold
// live conversations, twice: the counts those tasks held would pass the
// node's limit of transmission tasks and refuse every later attach. A new
// stand-in gives them back at its start; and where nobody noticed the
// tasks' end (the stand-in lives on and saw them end without a signal), the
// next zeltr that would be refused for want of room gives back what the
// ended tasks hold first. Either way the next sender's distribution arrives
// and nothing stays counted.
//
// ZEL_STAND_IN_CONVERSATIONS is the conversations held at each kill (by
// default 12 where the stand-in dies with its TPs, and 51, the fewest whose
// two rounds pass the limit, where the TPs end unseen).
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/receive/moxtrtop.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/zeltr/tests/zeltr_node_test.h"
#include "tests/support/test_seed.h"

namespace {

struct zeltr_stand_in_kill_test : zeltr_node_test {
    void SetUp() override {
        zeltr_node_test::SetUp();
        // The partner's resynchronisation has reset this side's registry
        // once: MU_IDs from 1 are in the window.
        ASSERT_EQ(tu_muid_reset(ws, kConn, kRcv, ws->table_sema, 1, nullptr), 0);
    }
    // An agent object of `size` bytes that differ at every position.
    std::string object_file(const std::string& name, size_t size, uint32_t seed) {
        std::ofstream(node.path(name), std::ios::binary) << zeltest::pattern_bytes(size, seed);
        return node.path(name);
    }
    // The stand-in with a TP wrapper that ends with exit code 0 whatever
    // became of zeltr: the stand-in sees no TP killed and runs no recovery.
    void start_sna_blind() {
        const std::string quiet = node.path("zeltr_quiet.sh");
        std::ofstream(quiet) << "#!/bin/sh\n\"" << tcptest::bin("zeltr") << "\" &\necho $! >> \""
                             << node.path("zeltr.pid") << "\"\nwait $!\nexit 0\n";
        ::chmod(quiet.c_str(), 0755);
        sna.reset();
        sna = std::make_unique<process>(std::vector<std::string>{tcptest::bin("zelsnasrv")},
                                        process::options{node.dir(), {{"ZEL_SNA_TP_PROGRAM", quiet}}, ""});
        ASSERT_NE(sna->wait_line("listening", kWaitMs), "") << sna->output();
    }
    size_t zeltr_started() {
        std::ifstream in(node.path("zeltr.pid"));
        size_t n = 0;
        for (pid_t pid; in >> pid;) ++n;
        return n;
    }
    // `n` partners that attach and hold their conversations open; once every
    // zeltr counts itself, those zeltr are killed (and with `stand_in`, the
    // stand-in first).
    void kill_with_live_conversations(int n, bool stand_in) {
        const size_t first = zeltr_started();
        const size_t started = logged(TR_MSG_TASK_STARTED);
        std::vector<std::unique_ptr<process>> partners;
        for (int i = 0; i < n; ++i)
            partners.push_back(std::make_unique<process>(
                std::vector<std::string>{tcptest::bin("lu62_sender_partner"), "attach:SNAD007:MODE1", "wait-close"},
                process::options{node.dir(), {}, ""}));
        // Each zeltr has counted its task and conversation.
        for (int i = 0; i < kWaitMs / 10 && logged(TR_MSG_TASK_STARTED) < started + static_cast<size_t>(n); ++i)
            ::usleep(10000);
        ASSERT_EQ(logged(TR_MSG_TASK_STARTED), started + static_cast<size_t>(n)) << log();
        ASSERT_EQ(logged(TR_MSG_TOO_MANY_TASKS), 0u) << log();
        if (stand_in) ::kill(sna->pid(), SIGKILL);
        for (size_t k = first; k < first + static_cast<size_t>(n); ++k) ::kill(zeltr_pid(k), SIGKILL);
        if (stand_in) sna->wait(kWaitMs);
        for (auto& p : partners) p->wait(kWaitMs);
    }
};

TEST_F(zeltr_stand_in_kill_test, killed_twice_with_live_conversations_the_next_sender_is_answered) {
    const struct {
        const char* name;
        bool stand_in;   // killed with its TPs, and started again
        int conversations;   // by default
    } cases[] = {{"stand-in killed with its TPs", true, 12}, {"TPs ended unseen", false, 51}};
    int32_t mu_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = zeltest::rounds_from("ZEL_STAND_IN_CONVERSATIONS", c.conversations);
        if (!c.stand_in) start_sna_blind();
        for (int round = 0; round < 2; ++round) {
            kill_with_live_conversations(n, c.stand_in);
            if (HasFatalFailure()) return;
            if (!c.stand_in) continue;
            // The new stand-in gives back what its predecessor's TPs held
            // before it takes the first attach.
            start_sna({});
            EXPECT_EQ(ws->ctl->task_total[kRcv], 0) << sna->output();
            EXPECT_EQ(ws->ctl->conn[kConn].counts[kRcv].conversations, 0) << sna->output();
        }
        // Nothing gave back the last round's counts yet: only their tasks
        // ended. (The second round came past the limit in the unseen case:
        // its zeltr gave back the first round's counts to find room.)
        if (!c.stand_in) {
            EXPECT_EQ(ws->ctl->task_total[kRcv], n) << log();
        }
        ++mu_id;
        const std::string agent = object_file("agent." + std::to_string(mu_id), 500, static_cast<uint32_t>(mu_id));
        EXPECT_EQ(partner({"attach:SNAD007:MODE1", "dtmu:" + std::to_string(mu_id) + ":1:" + agent + ":-",
                           "send:65536:turn", "recv", "turn", "expect:dealloc:0"}),
                  0)
            << partner_output << log();
        EXPECT_EQ(muid_state(mu_id), uint16_t(MUID_STATE::COMPLETED)) << log();
        EXPECT_EQ(logged(TR_MSG_TOO_MANY_TASKS), 0u) << log();
        // What ended tasks still held goes with the recovery.
        const zeltest::zelnode_result recovered = zeltest::zelnode({"recover"});
        EXPECT_EQ(recovered.code, 0) << recovered.out;
        expect_all_given_back();
        const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
        EXPECT_EQ(checked.code, 0) << checked.out;
    }
}

}  // namespace
