// zeltcps started by the router (zelnode start): the whole conversation
// with the partner double, from the allocation to the normal end on
// idleness, and what the task leaves behind on the node.
#include "admin/zelnode.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

#include <algorithm>

#include "tc/common/tc_fsm.h"
#include "tc/send/moxtstop.h"

namespace {

using zeltcpstest::kPrmu1;
using zeltcpstest::kPrmu2;

struct zeltcps_router_test : zeltcpstest::zeltcps_node {};

// Two distributions: one per send turn, each completed by the partner and
// purged (PRMU) in the next turn; then one empty send turn after the
// partner turned around, and the normal end.
TEST_F(zeltcps_router_test, sends_the_queued_distributions_purges_them_and_ends_on_idleness) {
    const std::vector<uint8_t> agent = sendtest::pattern(900, 1);
    const std::vector<uint8_t> server1 = sendtest::pattern(70000, 2);
    const std::vector<uint8_t> server2 = sendtest::pattern(5000, 3);
    const uint16_t id1 = queue({"--agent", write_file("agent", agent), "--server", write_file("server1", server1)});
    const uint16_t id2 = queue({"--server", write_file("server2", server2)});
    ASSERT_TRUE(start_partner({"serve", "crmu:0x03:last", "ctl:REVERSE", "serve", "crmu:0x03:last", "ctl:REVERSE",
                               "serve", "ctl:REVERSE", "expect:DEALLOC", "wait-close"}));
    // Named as a user names it: zelnode finds the agent beside itself.
    EXPECT_EQ(start_by_router("zeltcps"), TS_RESULT_DONE) << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();

    EXPECT_EQ(record_of("dmu ").size(), 2u);
    EXPECT_EQ(read_bytes(objects() + "/dmu-1.agent"), agent);
    EXPECT_EQ(served_object(1), server1);
    EXPECT_EQ(served_object(2), server2);
    // The first PRMU goes before the second distribution, in its turn.
    EXPECT_EQ(record_of("unit "), (std::vector<std::string>{kPrmu1, kPrmu2}));
    EXPECT_EQ(tx_of(id1), TC_NO_ENTRY);
    EXPECT_EQ(tx_of(id2), TC_NO_ENTRY);
    EXPECT_TRUE(secure_list().empty());
    EXPECT_EQ(muid(1).in_use, 0);
    EXPECT_EQ(muid(2).in_use, 0);
    expect_task_gave_all_back();
    EXPECT_EQ(logged(TS_MSG_TASK_STARTED), 1u) << log();
    EXPECT_EQ(logged(TS_MSG_TASK_ENDED), 1u) << log();
    EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), 0u) << log();
}

// A distribution whose server object is lost ends in the send turn with an
// exception (its SEMU queued); the same turn sends the SEMU and then the
// next distribution. Its MU_ID stays active until the partner reports it
// terminated, so the window needs a second conversation of the connection
// (another task's, counted here) for the next one to be new work.
TEST_F(zeltcps_router_test, a_distribution_ended_by_an_exception_is_followed_in_the_same_turn_by_the_next) {
    set_conversations(1);
    const uint16_t lost = queue({"--server", write_file("server1", sendtest::pattern(3000, 8))});
    const std::vector<uint8_t> server2 = sendtest::pattern(3000, 9);
    const uint16_t sent = queue({"--server", write_file("server2", server2)});
    lose_server_object(lost);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_partner({"serve", "crmu:0x03:last", "ctl:REVERSE", "serve", "ctl:REVERSE", "expect:DEALLOC",
                               "wait-close"}));
    // The broken-off one waits for the partner's answer to its SEMU.
    EXPECT_EQ(start_by_router(), zelnode::EXIT_UNDELIVERED) << zelnode_output << log();
    EXPECT_NE(zelnode_output.find("secure-list entry " + std::to_string(lost) + ": MU_ID 1 "), std::string::npos)
        << zelnode_output;
    ASSERT_TRUE(partner_done()) << partner->output() << log();

    // MU_ID 1 broken off after its header, its SEMU (server object
    // unavailable) and MU_ID 2 whole, all in the first turn; then the PRMU of
    // MU_ID 2 in the next.
    const std::vector<std::string> units = record_of("unit ");
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], "unit 00141578067d08a600010603000000010406" "0001");
    EXPECT_EQ(units[1], kPrmu2);
    const std::vector<std::string> dmus = record_of("dmu ");
    ASSERT_EQ(dmus.size(), 2u);
    EXPECT_EQ(dmus[0], "dmu 1 1570 1 1 broken");
    EXPECT_EQ(dmus[1].rfind("dmu 2 1570 2 1 ", 0), 0u) << dmus[1];
    const std::vector<std::string> lines = record();
    EXPECT_LT(std::find(lines.begin(), lines.end(), dmus[1]) - lines.begin(),
              std::find(lines.begin(), lines.end(), "ctl REVERSE") - lines.begin());
    EXPECT_EQ(served_object(2), server2);
    EXPECT_EQ(tx_of(sent), TC_NO_ENTRY);
    EXPECT_NE(tx_of(lost), TC_NO_ENTRY);   // until the partner reports MU_ID 1 terminated
    EXPECT_EQ(conn_conversations(), 1);   // the other task's alone
    set_conversations(0);
    expect_task_gave_all_back();
}

// A registry never initialised: the first send check finds it flagged, and
// the conversation opens with the reset exchange (RRMU, RAMU) before the
// distributions go. The partner plays a whole node that delivers them.
TEST_F(zeltcps_router_test, resynchronises_a_never_reset_registry_before_sending) {
    ASSERT_EQ(tu_muid_reg_flag(t, 0, 0, t->table_sema, REG_NOT_INITIALISED, 0, nullptr), 0);
    const std::vector<uint8_t> server1 = sendtest::pattern(50000, 4), server2 = sendtest::pattern(10, 5);
    const uint16_t id1 = queue({"--server", write_file("server1", server1)});
    const uint16_t id2 = queue({"--server", write_file("server2", server2)});
    ASSERT_TRUE(start_partner({"--state", path("partner.state"), "node"}));
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();

    const std::vector<std::string> rrmus = record_of("node rrmu ");
    ASSERT_EQ(rrmus.size(), 1u);
    EXPECT_EQ(rrmus[0].rfind("node rrmu 1 ", 0), 0u) << rrmus[0];
    EXPECT_NE(rrmus[0].find("-> ramu"), std::string::npos) << rrmus[0];
    EXPECT_EQ(read_bytes(objects() + "/dist-1.server"), server1);
    EXPECT_EQ(read_bytes(objects() + "/dist-2.server"), server2);
    EXPECT_EQ(record_of("node prmu "), (std::vector<std::string>{"node prmu 1", "node prmu 2"}));
    EXPECT_EQ(record_of("ctl DEALLOC").size(), 1u);
    EXPECT_EQ(tx_of(id1), TC_NO_ENTRY);
    EXPECT_EQ(tx_of(id2), TC_NO_ENTRY);
    EXPECT_TRUE(secure_list().empty());
    tc_muid_registry reg{};
    tu_muid_reg_insp(t, 0, 0, t->table_sema, &reg);
    EXPECT_EQ(reg.registry_flags, 0);
    EXPECT_EQ(reg.next_mu_id, 3);
    EXPECT_EQ(reg.first, TC_NO_ENTRY);
    expect_task_gave_all_back();
}

}  // namespace
