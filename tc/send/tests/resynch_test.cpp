// MU_ID resynchronisation for real: a send task of a node made by zelnode
// init resets its registry with the partner double over the TCP/IP layer.
// The double plays a whole partner node whose registry lives in a state
// file, so a second partner process takes up what the first one held; or it
// follows a script for the partner's failures and malformed answers.
#include <gtest/gtest.h>

#include <thread>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/moxtscrm.h"
#include "tc/send/moxtsdmu.h"
#include "tc/send/moxtsexc.h"
#include "tc/send/moxtsmrs.h"
#include "tc/send/moxtsprs.h"
#include "tc/send/tests/send_node.h"

namespace {

using sendtest::pattern;
using sendtest::state;

// A date-time value from its byte table: year, month, day, hour, minute,
// second, hundredths, then X'E9' for UTC or the sign and the offset.
std::string time_hex(const uint8_t stamp[20]) {
    tc_date_time t;
    std::memcpy(&t, stamp, sizeof t);
    char b[32];
    std::snprintf(b, sizeof b, "%04x%02x%02x%02x%02x%02x%02x", t.year, t.month, t.day, t.hour, t.minute, t.second,
                  t.hundredths);
    std::string hex = b;
    if (t.zone_hours == 0 && t.zone_minutes == 0) return hex + "e9";
    const bool negative = t.zone_hours < 0 || t.zone_minutes < 0;
    std::snprintf(b, sizeof b, "%02x%02x%02x", negative ? 0x60 : 0x4E, std::abs(t.zone_hours),
                  std::abs(t.zone_minutes));
    return hex + b;
}

struct resynch_test : sendtest::send_node {
    void SetUp() override {
        send_node::SetUp();
        ws->ts.remu_snacr = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TC_SNACR_BUFFER_TAG));
        ASSERT_NE(ws->ts.remu_snacr, nullptr);
    }
    void TearDown() override {
        if (ws) co_free_int(ws, ws->ts.remu_snacr, "resynch_test");
        send_node::TearDown();
    }
    std::string state_file() const { return path("partner.state"); }

    // The registry as the node's creator leaves it: never initialised, and
    // without a record.
    void make_registry_new() {
        tc_muid_registry& reg = t->muid_seg->registry[0][0];
        if (reg.registry_record_id != TC_NO_ELEMENT) {
            ASSERT_EQ(co_delelt_secq(t, t->mui_queue, reg.registry_record_id), 0);
        }
        reg.registry_record_id = TC_NO_ELEMENT;
        reg.registry_flags = REG_NOT_INITIALISED;
        reg.next_mu_id = 0;
    }

    // The partner with its registry in the state file, listening; its
    // script runs after it accepted the conversation.
    bool start_node_partner(const std::vector<std::string>& steps) {
        ++round;
        if (mkdir(objects().c_str(), 0700) != 0) return false;
        std::vector<std::string> argv{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port),
                                      "--names", sendtest::kPartnerNames, "--record", record_path(),
                                      "--objects", objects(), "--state", state_file(), "--timeout", "20",
                                      "recv-init", "accept"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        partner = std::make_unique<tcptest::process>(argv, tcptest::process::options{});
        return tcptest::partner_port(*partner) == port;
    }

    tc_muid_registry registry() {
        tc_muid_registry copy{};
        tu_muid_reg_insp(t, 0, 0, t->table_sema, &copy);
        return copy;
    }
    void set_flags(uint16_t set, uint16_t clear = 0) { tu_muid_reg_flag(t, 0, 0, t->table_sema, set, clear, nullptr); }
    void send_one() {
        t->conv_control_state = 1;
        EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT) << log();
    }
    void end_conversation() { EXPECT_EQ(tu_dealloc_conv(&ws->conv, TC_END_NORMAL), TC_CONV_OK); }
    // Lines of the partner's state file.
    std::vector<std::string> partner_state() { return tcptest::record_lines(state_file()); }
    // How many ready entries the priority queue of a transmission entry holds.
    uint16_t ready_in_queue_of(int32_t tx_index) {
        uint16_t n = 0;
        const tc_tx_prty_queue& q = t->txlist->conn[0].prty[tx(tx_index)->prty_slot];
        for (int32_t i = q.first; i >= 0; i = tx(i)->next) n += tx(i)->ready_state != 0;
        EXPECT_EQ(n, q.ready_count);
        return q.ready_count;
    }
};

// A registry that was never reset: one reset request, the partner resets
// its own registry and acknowledges with the time it was sent, echoed.
TEST_F(resynch_test, NeverResetRegistryTakesOneExchange) {
    make_registry_new();
    ASSERT_TRUE(start_node_partner({"node"}));
    open_conversation();

    EXPECT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE) << log();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();

    EXPECT_EQ(logged(TS_MSG_RESYNCH_NOT_INITIALISED), 1u);
    EXPECT_EQ(logged(TS_MSG_RESYNCH_PURGE_STARTS), 1u);
    EXPECT_EQ(logged(TS_MSG_RESYNCH_PURGED), 0u);
    EXPECT_EQ(logged(TS_MSG_RESYNCH_DONE), 1u);
    const tc_muid_registry reg = registry();
    EXPECT_EQ(reg.next_mu_id, 1);
    EXPECT_EQ(reg.registry_flags, 0);
    EXPECT_EQ(reg.first, TC_NO_ENTRY);

    const std::string stamp = time_hex(reg.resynch_stamp);
    EXPECT_EQ(record_of("node rrmu "), std::vector<std::string>{"node rrmu 1 " + stamp + " -> ramu"});
    EXPECT_EQ(partner_state(),
              (std::vector<std::string>{"zel-partner-registry 1", "next 1", "reset " + stamp, "delivered 0"}));
    expect_consistent();
}

// Two distributions delivered to the partner node after a first reset,
// whose completion reports this side never read; the registry is then
// marked for a reset again. A new
// partner process takes the node's state up from its file: it reports both
// MU_IDs, gets a purge for each, acknowledges the next request, and the
// distributions are new work again, sent from MU_ID 1.
TEST_F(resynch_test, ResetPendingPurgesWhatThePartnerStillHolds) {
    const std::vector<uint8_t> server_a = pattern(70000, 11), server_b = pattern(300, 12);
    const uint16_t a = queue({"--server", write_file("a", server_a)});
    const uint16_t b = queue({"--server", write_file("b", server_b)});
    ASSERT_TRUE(start_node_partner({"node"}));
    open_conversation();
    set_flags(REG_RESYNCH_NEEDED);
    ASSERT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE);
    set_conversations(2);
    send_one();
    send_one();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    ASSERT_EQ(record_of("delivered ").size(), 2u);
    ASSERT_EQ(state_of(1), state(MUID_STATE::TRANSFER_PENDING));
    ASSERT_EQ(state_of(2), state(MUID_STATE::TRANSFER_PENDING));
    const int32_t tx_b = tx_of(b);
    ASSERT_GE(tx_b, 0);
    const uint16_t ready_before = ready_in_queue_of(tx_b);
    set_flags(REG_RESYNCH_NEEDED);
    const size_t before = log().size();

    ASSERT_TRUE(start_node_partner({"node"}));
    open_conversation();
    EXPECT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE) << log();
    // Both distributions are new work; the first goes again with MU_ID 1.
    EXPECT_EQ(state_of(1), 0);
    EXPECT_EQ(state_of(2), 0);
    EXPECT_EQ(tx(tx_b)->ready_state, static_cast<uint16_t>(TX_READY_STATE::NEW));
    EXPECT_EQ(tx(tx_b)->timer_start, 0u);
    EXPECT_EQ(ready_in_queue_of(tx_b), ready_before + 2);
    const ds_control_block cb = stored_cb(b);
    EXPECT_EQ(cb.tc_hold, static_cast<uint16_t>(DS_TC_HOLD::FREE));
    EXPECT_EQ(cb.entry_mu_id, 0u);
    EXPECT_EQ(cb.muid_record_id, TC_NO_ELEMENT);
    const tc_muid_registry reg = registry();
    EXPECT_EQ(reg.next_mu_id, 1);
    EXPECT_EQ(reg.registry_flags, 0);
    send_one();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();

    const std::string second = log().substr(before);
    EXPECT_EQ(tcptest::count_msg(second, TS_MSG_RESYNCH_PENDING), 1u);
    EXPECT_EQ(tcptest::count_msg(second, TS_MSG_RESYNCH_PURGED), 2u);
    EXPECT_EQ(tcptest::count_msg(second, TS_MSG_RESYNCH_CRMU_PURGED), 2u);
    EXPECT_EQ(tcptest::count_msg(second, TS_MSG_RESYNCH_RAMU_MISMATCH), 0u);
    EXPECT_EQ(tcptest::count_msg(second, TS_MSG_RESYNCH_DONE), 1u);
    const std::string stamp = time_hex(reg.resynch_stamp);
    const std::vector<std::string> rrmus = record_of("node rrmu ");
    ASSERT_EQ(rrmus.size(), 2u);
    EXPECT_EQ(rrmus[0].substr(rrmus[0].size() - 7), "crmus 2");
    EXPECT_EQ(rrmus[1], "node rrmu 1 " + stamp + " -> ramu");
    EXPECT_EQ(record_of("node prmu "), (std::vector<std::string>{"node prmu 1", "node prmu 2"}));
    // The distribution sent after the reset is the node's third delivery.
    ASSERT_EQ(record_of("delivered "), std::vector<std::string>{"delivered 3 1 1 header=" +
                                                                 std::to_string(read_bytes(objects() + "/dist-3.header").size()) +
                                                                 " agent=- server=70000"});
    EXPECT_TRUE(read_bytes(objects() + "/dist-3.server") == server_a);
    EXPECT_EQ(state_of(1), state(MUID_STATE::TRANSFER_PENDING));
    EXPECT_EQ(stored_cb(a).entry_mu_id, 1u);
    EXPECT_EQ(partner_state(), (std::vector<std::string>{"zel-partner-registry 1", "next 2", "reset " + stamp,
                                                         "delivered 3", "mu 1 1 3 0 0"}));
    expect_consistent();
}

// The partner node aborts the connection inside a server object and is
// restarted: the new process knows from its state file how much it holds,
// tells the sender so when asked (CQMU), and the continuation that the
// completion report leads to makes the object whole again, byte for byte.
TEST_F(resynch_test, PartnerNodeResumesAnObjectAfterItsRestart) {
    const std::vector<uint8_t> server = pattern(200000, 21);
    const uint16_t id = queue({"--server", write_file("server", server)});
    ASSERT_TRUE(start_node_partner({"node:resetat=1"}));
    open_conversation();
    set_flags(REG_RESYNCH_NEEDED);
    ASSERT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE);
    EXPECT_EQ(ts_send_dist(ws, TC_START), TC_CONV_FAILED);
    ASSERT_TRUE(partner_done()) << partner->output();
    const std::vector<std::string> cut = record_of("node suspended ");
    ASSERT_EQ(cut.size(), 1u);
    ASSERT_EQ(cut[0].rfind("node suspended 1 1574 ", 0), 0u) << cut[0];
    const uint32_t held = static_cast<uint32_t>(std::stoul(cut[0].substr(22)));
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, server.size());

    // The error report of the failure goes first; the partner answers with
    // what it holds.
    ASSERT_TRUE(start_node_partner({"node"}));
    open_conversation();
    t->conv_control_state = 1;
    ASSERT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_SENT);
    ASSERT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_QUEUE_EMPTY);
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK) << zeltest::read_file(record_path());
    ASSERT_EQ(ts_parse_cmu(ws), TC_GOT_CRMU);
    EXPECT_EQ(ws->ts.crmu_state, state(MUID_STATE::SUSPENDED));
    EXPECT_EQ(ws->ts.crmu_last_structure, 0x1574);
    EXPECT_EQ(ws->ts.crmu_last_byte, held);
    ASSERT_EQ(tu_muid_lock(t, 0, 0, t->table_sema, 1, 0), 0);
    t->cur_sl_id = TC_NO_ELEMENT;
    t->sl_entry_len = 0;
    EXPECT_EQ(ts_crmu_handler(ws, TC_START), TC_CRMU_DONE) << log();
    tu_muid_unlock(t, 0, 0, t->table_sema, 1);
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_TURN_AROUND);
    EXPECT_EQ(state_of(1), state(MUID_STATE::SUSPENDED));

    t->conv_control_state = 1;
    EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT) << log();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(record_of("node semu "), std::vector<std::string>{"node semu 10086047 1"});
    EXPECT_EQ(record_of("node dcmu "), std::vector<std::string>{"node dcmu 1 2 restart=" + std::to_string(held + 1)});
    ASSERT_EQ(record_of("delivered ").size(), 1u);
    EXPECT_TRUE(read_bytes(objects() + "/dist-1.server") == server);
    EXPECT_EQ(stored_cb(id).entry_mu_id, 1u);
    expect_consistent();
}

// A distribution the partner node has delivered comes again under the same
// MU_ID (its completion report was lost with this side): the node does not
// deliver it twice and reports it completed once more.
TEST_F(resynch_test, PartnerNodeDeliversAnMuIdOnce) {
    const std::vector<uint8_t> server = pattern(5000, 31);
    const uint16_t id = queue({"--server", write_file("server", server)});
    ASSERT_TRUE(start_node_partner({"node"}));
    open_conversation();
    set_flags(REG_RESYNCH_NEEDED);
    ASSERT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE);
    send_one();
    tu_tx_resend(t, 0, t->table_sema, tx_of(id));
    send_one();
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
    ASSERT_EQ(ts_parse_cmu(ws), TC_GOT_CRMU);
    EXPECT_EQ(t->mu_id, 1);
    EXPECT_EQ(ws->ts.crmu_state, state(MUID_STATE::COMPLETED));
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
    ASSERT_EQ(ts_parse_cmu(ws), TC_GOT_CRMU);
    EXPECT_EQ(t->mu_id, 1);
    EXPECT_EQ(ws->ts.crmu_state, state(MUID_STATE::COMPLETED));
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_TURN_AROUND);
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(record_of("node repeat "), std::vector<std::string>{"node repeat 1"});
    ASSERT_EQ(record_of("delivered ").size(), 1u);
    EXPECT_TRUE(read_bytes(objects() + "/dist-1.server") == server);
    EXPECT_EQ(access((objects() + "/dist-2.server").c_str(), F_OK), -1);
}

// The partner's answers that do not end the exchange, and its failures:
// each case's script follows the partner's receipt of the first request.
struct answer_case {
    const char* name;
    std::vector<std::string> steps;
    TC_EVENT result;
    uint32_t message;          // logged once, 0 none
    const char* not_purged;    // a PRMU the partner must not get, "" none
    const char* purged;        // a PRMU it must get, "" none
};

// A REMU (sender retry action 1, MU_ID 5, receiver NETB.NODEB) without its
// condition report, and a PRMU, which is nothing a partner answers with.
constexpr char kRemuAlone[] = "raw:0020157703010106030000000504060001" "0f16" "0601d5c5e3c2" "0702d5d6c4c5c2";
constexpr char kPrmu[] = "raw:000a157e060300000001";
// A condition report whose report code is one byte long.
constexpr char kBadReport[] = "raw:00071532037d00";

const answer_case kAnswerCases[] = {
    {"the connection is reset", {"serve", "reset"}, TC_END_FAILED, 0, "", ""},
    {"the partner deallocates", {"serve", "ctl:DEALLOC"}, TC_END_FAILED, 0, "", ""},
    {"a unit that answers nothing", {"serve", kPrmu, "ctl:REVERSE", "wait-close"}, TC_END_ABEND, 0, "", ""},
    {"a REMU whose report never comes", {"serve", kRemuAlone, "ctl:REVERSE", "wait-close"}, TC_END_ABEND, 0, "", ""},
    {"a REMU followed by a broken report", {"serve", kRemuAlone, kBadReport, "ctl:REVERSE", "wait-close"}, TC_END_ABEND,
     TS_MSG_INCOMPLETE, "", ""},
    {"a REMU with its report, then a lost connection",
     {"serve", "remu:1:5:1:0x085D0005:NETB.NODEB", "ctl:REVERSE", "serve", "reset"}, TC_END_FAILED, TS_MSG_RESYNCH_REMU, "", ""},
    {"a RAMU of another request",
     {"serve", "raw:00151586060300000001" "0b09" "07d0010100000000e9", "ctl:REVERSE", "node"}, TC_RESYNCH_DONE,
     TS_MSG_RESYNCH_RAMU_MISMATCH, "", ""},
    {"a quiescing partner's CRMU without MU_ID", {"serve", "crmu:0x10", "ctl:REVERSE", "node"}, TC_RESYNCH_DONE, 0,
     "", ""},
    // Never assigned here: a purge unless the partner has purged it.
    {"CRMUs for MU_IDs this side never assigned", {"serve", "crmu:0x80:50:1", "crmu:0x03:51:1", "ctl:REVERSE", "node"},
     TC_RESYNCH_DONE, 0, "node prmu 50", "node prmu 51"},
};

TEST_F(resynch_test, PartnerAnswersAndFailures) {
    for (const answer_case& c : kAnswerCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tu_muid_reset(t, 0, 0, t->table_sema, 1, nullptr), 0);
        set_flags(REG_RESYNCH_NEEDED);
        const std::string before = log();
        unlink(state_file().c_str());
        ASSERT_TRUE(start_node_partner(c.steps));
        open_conversation();

        EXPECT_EQ(ts_mu_id_resynch(ws), c.result) << log().substr(before.size()) << zeltest::read_file(record_path());
        if (t->conv_allocated) tu_dealloc_exit(&ws->conv);
        partner->wait(30000);

        const std::string logged_now = log().substr(before.size());
        if (c.message) {
            EXPECT_EQ(tcptest::count_msg(logged_now, c.message), 1u) << logged_now;
        }
        const tc_muid_registry reg = registry();
        EXPECT_EQ(reg.registry_flags & REG_RESYNCH_CLAIMED, 0);
        EXPECT_EQ((reg.registry_flags & REG_RESYNCH_NEEDED) != 0, c.result != TC_RESYNCH_DONE);
        const std::vector<std::string> prmus = record_of("node prmu ");
        if (*c.purged) {
            EXPECT_EQ(prmus, std::vector<std::string>{c.purged});
        }
        if (*c.not_purged) {
            EXPECT_EQ(std::count(prmus.begin(), prmus.end(), std::string(c.not_purged)), 0);
        }
        if (c.result == TC_RESYNCH_DONE) {
            EXPECT_EQ(tcptest::count_msg(logged_now, TS_MSG_RESYNCH_DONE), 1u);
        }
    }
    expect_consistent();
}

// Two other conversations of the connection still run: the purge waits
// until they have ended (one pause of five seconds here).
TEST_F(resynch_test, WaitsForTheOtherConversations) {
    set_flags(REG_RESYNCH_NEEDED);
    ASSERT_TRUE(start_node_partner({"node"}));
    open_conversation();
    set_conversations(3);
    std::thread others_end([&] {
        while (logged(TS_MSG_RESYNCH_WAITING) == 0) usleep(2000);
        EXPECT_EQ(logged(TS_MSG_RESYNCH_PURGE_STARTS), 0u);
        set_conversations(1);
    });
    EXPECT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE);
    others_end.join();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(log_count("waits for 2 other conversations"), logged(TS_MSG_RESYNCH_WAITING));
    EXPECT_EQ(logged(TS_MSG_RESYNCH_DONE), 1u);
}

// Another task of the connection resynchronises: this one touches nothing
// and ends its conversation normally.
TEST_F(resynch_test, SecondTaskOfTheConnectionIsRefused) {
    set_flags(REG_RESYNCH_NEEDED | REG_RESYNCH_CLAIMED);
    EXPECT_EQ(ts_mu_id_resynch(ws), TC_END_NORMAL);
    EXPECT_EQ(registry().registry_flags, REG_RESYNCH_NEEDED | REG_RESYNCH_CLAIMED);
    EXPECT_EQ(logged(TS_MSG_RESYNCH_PENDING), 1u);
    EXPECT_EQ(logged(TS_MSG_RESYNCH_BUSY), 1u);
    EXPECT_EQ(logged(TS_MSG_RESYNCH_PURGE_STARTS), 0u);
}

// No room for the reset request in the shared pool of control MUs: the
// conversation ends abnormally and the reset stays pending.
TEST_F(resynch_test, FullControlMuPoolEndsAbnormally) {
    set_flags(REG_RESYNCH_NEEDED);
    // Units of the other direction fill the pool; the purge of this queue
    // does not free them.
    const uint8_t unit[10] = {0x00, 0x0A, 0x15, 0x7E, 0x06, 0x03, 0x00, 0x00, 0x00, 0x63};
    while (tu_cmuq_write(t, 0, 1, t->table_sema, 0, sizeof unit, unit, TC_NO_ENTRY) == TC_STEP_DONE) {
    }
    const size_t full = logged(TC_MSG_CMUQ_FULL);
    EXPECT_EQ(ts_mu_id_resynch(ws), TC_END_ABEND);
    EXPECT_EQ(registry().registry_flags, REG_RESYNCH_NEEDED);
    EXPECT_EQ(logged(TC_MSG_CMUQ_FULL), full + 1);
    tu_cmuq_purge(t, 0, 1, t->table_sema);
}

}  // namespace
