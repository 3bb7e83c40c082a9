// zeltcps started by the router (zelnode start): the whole conversation
// with the partner double, from the allocation to the normal end on
// idleness, and what the task leaves behind on the node.
#include "tc/zeltcps/tests/zeltcps_node.h"

#include "tc/common/tc_fsm.h"
#include "tc/send/moxtstop.h"

namespace {

using zeltcpstest::kPrmu1;
using zeltcpstest::kPrmu2;

struct zeltcps_router_test : zeltcpstest::zeltcps_node {};

// Two distributions: one per send turn, each completed by the partner and
// purged (PRMU) in the next turn; then one empty send turn after the
// partner turned around, and the normal end.
TEST_F(zeltcps_router_test, SendsTheQueuedDistributionsPurgesThemAndEndsOnIdleness) {
    const std::vector<uint8_t> agent = sendtest::pattern(900, 1);
    const std::vector<uint8_t> server1 = sendtest::pattern(70000, 2);
    const std::vector<uint8_t> server2 = sendtest::pattern(5000, 3);
    const uint16_t id1 = queue({"--agent", write_file("agent", agent), "--server", write_file("server1", server1)});
    const uint16_t id2 = queue({"--server", write_file("server2", server2)});
    ASSERT_TRUE(start_partner({"serve", "crmu:0x03:last", "ctl:REVERSE", "serve", "crmu:0x03:last", "ctl:REVERSE",
                               "serve", "ctl:REVERSE", "expect:DEALLOC", "wait-close"}));
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << log();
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
    expect_all_given_back();
    EXPECT_EQ(logged(TS_MSG_TASK_STARTED), 1u) << log();
    EXPECT_EQ(logged(TS_MSG_TASK_ENDED), 1u) << log();
    EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), 0u) << log();
}

}  // namespace
