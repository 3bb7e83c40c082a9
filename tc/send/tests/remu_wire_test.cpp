// The partner's error reports over the wire: a send task in this process
// sends a queued distribution to the partner double on loopback, the
// partner answers with a REMU and its condition report written from their
// byte tables, and the test runs the receive turn as the receiving machine
// runs it (receive, parse both units, lock the MU_ID, hand the REMU over)
// and then the next send turn's control MUs. What the partner records and
// what the node holds afterwards must agree with the report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/send/moxtsdmu.h"
#include "tc/send/moxtsexc.h"
#include "tc/send/moxtsprs.h"
#include "tc/send/moxtsrem.h"
#include "tc/send/moxtuhld.h"
#include "tc/send/tests/send_node.h"

namespace {

using sendtest::pattern;
using sendtest::state;

struct remu_wire_case {
    const char* name;
    std::vector<std::string> reply;   // the partner's steps between its serving and REVERSE
    bool report;                      // the distribution asks for a report on termination
    // Expected.
    std::vector<std::string> units;   // the control MUs the partner is sent after the REMU, in hex
    uint16_t after;                   // the MU_ID's state, 0: purged
    bool listed;                      // the distribution is still queued
    uint16_t flags;                   // the registry's flags
    uint16_t hold;
};

// A REMU above the partner's window (retry action 2, MU_ID 1 instance 1,
// receiver NE.NO) and its condition report with three supplemental
// reports, the third the partner's registry time, 2026-03-04 05:06:07.09
// UTC: not this registry's.
constexpr char kAboveWindow[] = "raw:001b157703010206030000000104060001" "0a160401d5c50402d5d6";
constexpr char kWindowReport[] = "raw:001b1532067d085d000203030a03030b0b0307ea030405060709e9";

constexpr char kPrmu[] = "000a 157e 0603 00000001";
constexpr uint16_t TP = state(MUID_STATE::TRANSFER_PENDING), CQ = state(MUID_STATE::CQMU_PENDING);

const remu_wire_case kWireCases[] = {
    {"retry_from_the_start", {"remu:2:1:1:0x08790001:NETB.NODEB"}, false, {kPrmu}, 0, true, 0, 0},
    {"query", {"remu:3:1:1:0x10030000:NETB.NODEB"}, false, {"000e 1579 0603 00000001 0406 0001"}, CQ, true, 0, 0},
    {"terminated_with_a_report", {"remu:1:1:1:0x10030000:NETB.NODEB"}, true, {kPrmu}, 0, false, 0, 0},
    {"registries_out_of_step", {kAboveWindow, kWindowReport}, false, {}, TP, true, REG_RESYNCH_NEEDED, 1},
};

struct remu_wire_test : sendtest::send_node, ::testing::WithParamInterface<remu_wire_case> {
    // The condition report's buffer, as the task's start-up gives it.
    void SetUp() override {
        send_node::SetUp();
        ws->ts.remu_snacr = static_cast<uint8_t*>(co_malloc(t, TC_SNACR_BUFFER_SIZE, 1, TC_SNACR_BUFFER_TAG));
        ASSERT_NE(ws->ts.remu_snacr, nullptr);
    }
    void TearDown() override {
        if (ws) co_free_int(t, ws->ts.remu_snacr, "remu_wire_test");
        send_node::TearDown();
    }
};

TEST_P(remu_wire_test, the_partners_error_report_is_acted_on) {
    const remu_wire_case& c = GetParam();
    std::vector<std::string> options{"--server", write_file("server", pattern(5000, 21))};
    if (c.report) options.push_back("--report");
    const uint16_t id = queue(options);
    std::vector<std::string> script{"serve"};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    script.insert(script.end(), {"ctl:REVERSE", "serve"});
    ASSERT_TRUE(start_partner(script));
    open_conversation();
    ASSERT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT);

    // The receive turn.
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
    ASSERT_EQ(ts_parse_cmu(ws), TC_GOT_REMU) << log();
    t->cur_sl_id = TC_NO_ELEMENT;
    t->sl_entry_len = 0;
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
    ASSERT_EQ(ts_parse_snacr(ws), TC_SNACR_PARSED);
    const int32_t mu_id = t->mu_id;
    ASSERT_EQ(mu_id, 1);
    ASSERT_EQ(tu_muid_lock(t, 0, 0, t->table_sema, mu_id, 1), 0);
    EXPECT_EQ(ts_remu_handler(ws, TC_START), TC_REMU_DONE);
    tu_muid_unlock(t, 0, 0, t->table_sema, mu_id);
    EXPECT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_TURN_AROUND);
    // The next send turn's control MUs.
    for (size_t i = 0; i < c.units.size(); ++i) EXPECT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_SENT);
    EXPECT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_QUEUE_EMPTY);
    EXPECT_EQ(tu_dealloc_conv(&ws->conv, TC_END_NORMAL), TC_CONV_OK);
    ASSERT_TRUE(partner_done()) << partner->output();

    std::vector<std::string> want;
    for (const std::string& u : c.units) {
        std::string s = u;
        std::erase(s, ' ');
        want.push_back("unit " + s);
    }
    EXPECT_EQ(record_of("unit "), want);
    EXPECT_EQ(state_of(1), c.after);
    EXPECT_EQ(tx_of(id) != TC_NO_ENTRY, c.listed);
    uint16_t flags = 0;
    tu_muid_reg_flag(t, 0, 0, t->table_sema, 0, 0, &flags);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(tu_enquire_tx(t, 0, nullptr), c.hold);
    if (c.report) {
        // The report entry carries the partner's condition report: its code
        // as the partner sent it.
        uint16_t list[8];
        uint32_t count = 0;
        ASSERT_EQ(co_list_secq(t, t->seq_queue, list, 8, &count), 0);
        ASSERT_EQ(count, 1u);
        EXPECT_NE(list[0], id);
        std::vector<uint8_t> r(TC_SL_ENTRY_BUFFER_SIZE);
        uint32_t len = static_cast<uint32_t>(r.size());
        uint8_t key[8];
        ASSERT_EQ(co_getelt_secq(t, t->seq_queue, r.data(), &len, list[0], key), 0);
        ASSERT_GE(len, 0x3B0u + 10);
        EXPECT_EQ(hex(std::vector<uint8_t>(r.begin() + 0x3B2, r.begin() + 0x3B0 + 10)), "1532067d10030000");
        ASSERT_EQ(co_list_secq(t, t->rtq_queue, list, 8, &count), 0);
        EXPECT_EQ(count, 1u);
    }
    const zeltest::zelnode_result check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 0) << check.out;
}

INSTANTIATE_TEST_SUITE_P(wire, remu_wire_test, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
