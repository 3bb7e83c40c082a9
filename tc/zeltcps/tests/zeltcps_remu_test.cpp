// The partner's error reports (REMU with its condition report) in a whole
// zeltcps run: received in a receive turn, acted on, and followed in the
// same conversation by what they asked for.
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

using zeltcpstest::kPrmu1;

struct zeltcps_remu_test : zeltcpstest::zeltcps_node {};

// A report code retriable from the start, the sender to decide: the
// MU_ID is purged (PRMU in the next send turn) and the distribution, its
// MU_ID cleared, waits on the transmission list for its retry timer; it is
// not sent again in this conversation, which ends on idleness. The router's
// next start makes it work again: it goes out under a new MU_ID, whole.
TEST_F(zeltcps_remu_test, a_retriable_report_purges_the_mu_id_and_keeps_the_distribution_for_its_retry) {
    const std::vector<uint8_t> server = sendtest::pattern(9000, 21);
    const uint16_t id = queue({"--server", write_file("server", server)});
    ASSERT_TRUE(start_partner({"serve", "remu:2:last:last:0x08790001:NETB.NODEB", "ctl:REVERSE", "serve",
                               "ctl:REVERSE", "expect:DEALLOC", "wait-close"}));
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();

    EXPECT_EQ(record_of("dmu ").size(), 1u);
    EXPECT_EQ(record_of("unit "), std::vector<std::string>{kPrmu1});
    EXPECT_NE(log().find("REMU with report code 08790001 received on connection CONN0 for MU_ID 1 instance 1"),
              std::string::npos)
        << log();
    ASSERT_NE(tx_of(id), TC_NO_ENTRY);
    EXPECT_EQ(tx(tx_of(id))->taken, 0);
    EXPECT_EQ(tx(tx_of(id))->ready_state, static_cast<uint16_t>(TX_READY_STATE::NOT_READY));
    EXPECT_EQ(stored_cb(id).entry_mu_id, 0);
    EXPECT_EQ(muid(1).in_use, 0);
    expect_task_gave_all_back();
    expect_consistent();

    ASSERT_TRUE(start_partner({"serve", "crmu:0x03:last", "ctl:REVERSE", "serve", "ctl:REVERSE", "expect:DEALLOC",
                               "wait-close"}));
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();
    EXPECT_NE(zelnode_output.find("1 distribution(s) of CONN0 ready to be sent again"), std::string::npos)
        << zelnode_output;
    const std::vector<std::string> dmus = record_of("dmu ");
    ASSERT_EQ(dmus.size(), 1u);
    EXPECT_EQ(dmus[0].rfind("dmu 1 1570 2 1 ", 0), 0u) << dmus[0];   // MU_ID 2, instance 1
    EXPECT_EQ(read_bytes(objects() + "/dmu-1.server"), server);
    EXPECT_EQ(tx_of(id), TC_NO_ENTRY);
    EXPECT_TRUE(secure_list().empty());
    expect_task_gave_all_back();
    expect_consistent();
}

// The partner reports the registries out of step (X'085D0005'): the
// registry is flagged, the next send turn resynchronises it with the
// partner node (RRMU, RAMU), and the distribution, made new work again,
// is delivered under the fresh MU_ID 1.
TEST_F(zeltcps_remu_test, a_registry_reset_report_is_followed_by_a_resynchronisation_and_the_distribution) {
    const std::vector<uint8_t> server = sendtest::pattern(9000, 22);
    const uint16_t id = queue({"--server", write_file("server", server)});
    ASSERT_TRUE(start_partner({"--state", path("partner.state"), "serve", "remu:1:last:last:0x085D0005:NETB.NODEB",
                               "ctl:REVERSE", "node"}));
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();

    const std::vector<std::string> rrmus = record_of("node rrmu ");
    ASSERT_EQ(rrmus.size(), 1u);
    EXPECT_NE(rrmus[0].find("-> ramu"), std::string::npos) << rrmus[0];
    EXPECT_EQ(read_bytes(objects() + "/dist-1.server"), server);
    EXPECT_EQ(record_of("node prmu "), std::vector<std::string>{"node prmu 1"});
    EXPECT_EQ(record_of("ctl DEALLOC").size(), 1u);
    EXPECT_EQ(tx_of(id), TC_NO_ENTRY);
    EXPECT_TRUE(secure_list().empty());
    expect_task_gave_all_back();
    expect_consistent();
}

}  // namespace
