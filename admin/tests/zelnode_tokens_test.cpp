// zelnode tokens: the free-token slots of tasks that run and of tasks that
// were killed, and giving the slots of the killed ones back. The tasks are
// real processes that claim their slots as an agent's start-up does.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "admin/tests/zelnode_run.h"
#include "platform/zelco/tests/child_process.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"

namespace {

using zeltest::child_process;
using zeltest::temp_node;
using zeltest::zelnode;

// The order of the connection lines gives the indexes the tests use: PARTNER1 is connection 0 and
// PARTNER2 is connection 1.
const char CONFIG[] =
    "local RGN=NETA REN=NODEA\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n"
    "connection NAME=PARTNER2 RGN=NETC REN=NODEC TYPE=tcpip HOST=127.0.0.1\n";

struct token_node : ::testing::Test {
    temp_node node;

    void SetUp() override {
        const std::string cfg = node.path("node.cfg");
        // The unnamed stream is destroyed at the end of this statement, so the text is on file
        // before init reads it.
        std::ofstream(cfg) << CONFIG;
        const auto r = zelnode({"init", cfg});
        ASSERT_EQ(r.code, 0) << r.out;
    }

    // A task of connection `conn` that has claimed the slot it printed.
    std::unique_ptr<child_process> claimer(int conn, const std::string& expect) {
        // The newline ends the number, so a wait for slot=1 is not met by slot=10. Waiting here
        // also fixes the order of claims: the next claimer starts only after this one has its
        // slot.
        auto c = std::make_unique<child_process>(
            std::vector<std::string>{zeltest::bin_path("token_claimer"), std::to_string(conn)});
        EXPECT_TRUE(c->started());
        EXPECT_TRUE(c->wait_for(expect + "\n", 10000)) << c->output();
        return c;
    }
    uint16_t in_use(unsigned slot) {
        // Read straight from the segment file, independent of what zelnode prints. Slots are 4
        // bytes apart, so slot 1 is read at 134504.
        return zeltest::raw{zeltest::read_file(node.path("shm/MOXNGCTL"))}.u16(134500 + slot * 4);
    }
};

TEST_F(token_node, two_live_tasks_hold_the_first_two_slots) {
    auto a = claimer(0, "slot=0");
    auto b = claimer(1, "slot=1");
    const auto r = zelnode({"tokens"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("token slots claimed: 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 ZELTC000 connection 0 PARTNER1: held by a live process"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 ZELTC001 connection 1 PARTNER2: held by a live process"), std::string::npos) << r.out;

    // Looking and reclaiming take nothing from live tasks, and hold nothing.
    const auto again = zelnode({"tokens", "--reclaim"});
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("token slots freed: 0"), std::string::npos) << again.out;
    EXPECT_EQ(in_use(0), 1);
    EXPECT_EQ(in_use(1), 1);
    // Getting slot 2 shows that slots 0 and 1 are still taken and that the reclaim let go of the
    // semaphore claims are made under.
    auto c = claimer(0, "slot=2");
}

TEST_F(token_node, the_slot_of_a_killed_task_is_shown_dead_and_given_back) {
    auto a = claimer(0, "slot=0");
    auto b = claimer(1, "slot=1");
    // Once the process has been waited for, its lock is gone, so the next probe cannot still find
    // it live.
    a->kill_and_wait();

    auto r = zelnode({"tokens"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("token slots claimed: 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 ZELTC000 connection 0 PARTNER1: not held (its task is gone)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 ZELTC001 connection 1 PARTNER2: held by a live process"), std::string::npos) << r.out;
    EXPECT_EQ(in_use(0), 1);   // only shown

    r = zelnode({"tokens", "--reclaim"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("ZELTC000 connection 0 PARTNER1: not held (its task is gone), freed"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("token slots freed: 1"), std::string::npos) << r.out;
    EXPECT_EQ(in_use(0), 0);
    EXPECT_EQ(in_use(1), 1);

    // The freed slot is the lowest free one. Claiming it for the other connection shows that a new
    // claim replaces the connection word, which reclaiming leaves alone.
    auto c = claimer(1, "slot=0");
    r = zelnode({"tokens"});
    EXPECT_NE(r.out.find("0 ZELTC000 connection 1 PARTNER2: held by a live process"), std::string::npos) << r.out;
    // An unknown argument is refused as a usage error before the node is attached.
    EXPECT_EQ(zelnode({"tokens", "--all"}).code, 2);
}

}  // namespace
