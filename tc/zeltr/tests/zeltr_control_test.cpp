// The partner's control units end to end: the sending-role partner double
// attaches through the SNA-server stand-in to a node whose receive registry
// was never reset, resets it with its RRMU, sends a distribution and asks
// for MU_IDs' states. The answers are compared, as the partner received
// them, with bytes written from the units' byte tables.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/zeltr/tests/zeltr_node_test.h"

namespace {

struct zeltr_control_test : zeltr_node_test {
    std::vector<std::string> units() {
        std::vector<std::string> lines;
        std::istringstream in(zeltest::read_file(node.path("partner.units")));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    tc_muid_registry registry() {
        tc_muid_registry reg{};
        tu_muid_reg_insp(ws, kConn, kRcv, ws->table_sema, &reg);
        return reg;
    }
};

TEST_F(zeltr_control_test, the_partners_reset_opens_a_new_registry_to_its_distribution_and_queries) {
    ASSERT_TRUE(registry().registry_flags & REG_NOT_INITIALISED);
    const std::string agent = node.path("agent.in");
    std::ofstream(agent) << "an agent object";
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "rrmu:7", "dtmu:7:1:" + agent + ":pattern=5000", "cqmu:7:1", "cqmu:3:1",
                       "cqmu:9:2", "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      {"--units", node.path("partner.units")}),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(1), std::vector<int>{0}) << log();

    // LL, ID, then the fields: RAMU X'1586' with the next MU_ID and the reset
    // time exactly as the RRMU carried it (2026-01-02 03:04:05.06 +01:00);
    // CRMU X'157A' with Indicator_Flags (X'03' COMPLETED, X'80' PURGED,
    // X'00' NOT RECEIVED), MU_ID and instance.
    const std::vector<std::string> expected{
        "00171586060300000007" "0d09" "07ea010203040506" "4e0100",
        "0011157a030103060300000007" "04060001",   // the distribution's completion report
        "0011157a030103060300000007" "04060001",   // the query about it
        "0011157a030180060300000003" "04060001",   // below the new next MU_ID: purged long ago
        "0011157a030100060300000009" "04060002",   // not yet received
    };
    EXPECT_EQ(units(), expected) << record();

    const tc_muid_registry reg = registry();
    EXPECT_FALSE(reg.registry_flags & REG_NOT_INITIALISED);
    EXPECT_EQ(reg.next_mu_id, 8);
    const int16_t stamp[9] = {2026, 1, 2, 3, 4, 5, 6, 1, 0};
    EXPECT_EQ(std::memcmp(reg.resynch_stamp, stamp, sizeof stamp), 0);
    EXPECT_EQ(logged(40512), 1u) << log();
    expect_all_given_back();

    const std::string shown = zeltest::zelnode({"routing"}).out;
    EXPECT_NE(shown.find("routing notices (ZELNGRTQ): 1\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("      arrived on CONN1, restart point X'157F' complete\n"), std::string::npos) << shown;

    // The next reset first gets the completion report of the MU_ID still
    // held; the partner purges it, and its repeated request is acknowledged.
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "rrmu:20", "prmu:7", "rrmu:20", "send:65536:turn", "recv", "turn",
                       "expect:dealloc:0"},
                      {"--units", node.path("partner.units")}),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(2), (std::vector<int>{0, 0})) << log();
    EXPECT_EQ(units(), (std::vector<std::string>{"0011157a030103060300000007" "04060001",
                                                 "00171586060300000014" "0d09" "07ea010203040506" "4e0100"}))
        << record();
    EXPECT_EQ(registry().next_mu_id, 20);
    EXPECT_EQ(registry().first, TC_NO_ENTRY);
}

// A reset asked for while another receive conversation of the connection
// runs is refused: the conversation that asked ends abnormally, the registry
// stays as it was, and the partner asks again once it is alone.
TEST_F(zeltr_control_test, a_reset_beside_another_conversation_of_the_connection_is_refused) {
    const std::string go = node.path("go");
    process other({tcptest::bin("lu62_sender_partner"), "--record", node.path("other.rec"), "attach:SNAD007:MODE1",
                   "wait-file:" + go, "turn", "recv", "turn", "expect:dealloc:0"},
                  {node.dir(), {}, ""});
    for (int i = 0; i < kWaitMs / 10 && logged(40565) == 0; ++i) ::usleep(10000);   // its conversation accepted
    ASSERT_EQ(logged(40565), 1u) << log();

    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "rrmu:20", "send:65536:turn", "expect:dealloc:1"},
                      {"--units", node.path("partner.units")}),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(logged(40563), 1u) << log();
    EXPECT_TRUE(units().empty()) << record();
    EXPECT_TRUE(registry().registry_flags & REG_NOT_INITIALISED);

    std::ofstream{go};
    const int status = other.wait(kWaitMs);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << other.output() << log();
    EXPECT_EQ(zeltr_exits(2).size(), 2u);

    // Alone, the same request resets the registry.
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "rrmu:20", "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      {"--units", node.path("partner.units")}),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(units(), std::vector<std::string>{"00171586060300000014" "0d09" "07ea010203040506" "4e0100"});
    EXPECT_EQ(registry().next_mu_id, 20);
    EXPECT_EQ(zeltr_exits(3).size(), 3u) << log();   // its task has ended, not only the partner
    expect_all_given_back();
}

}  // namespace
