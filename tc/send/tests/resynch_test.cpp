// MU_ID resynchronisation for real: a send task of a node made by zelnode
// init resets its registry with the partner double over the TCP/IP layer.
// The double plays a whole partner node whose registry lives in a state
// file, so a second partner process takes up what the first one held; or it
// follows a script for the partner's failures and malformed answers.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tc/common/moxtucm2_holders.h"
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
#include "tests/support/test_seed.h"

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
    bool start_node_partner(const std::vector<std::string>& steps, const std::string& repeat = "1") {
        ++round;
        if (mkdir(objects().c_str(), 0700) != 0) return false;
        std::vector<std::string> argv{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port),
                                      "--names", sendtest::kPartnerNames, "--record", record_path(),
                                      "--objects", objects(), "--state", state_file(), "--timeout", "20",
                                      "--repeat", repeat, "recv-init", "accept"};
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
    // The product's retry timer of a waiting transmission entry expires: it
    // is ready as new work.
    void expire_retry_timer(int32_t index) {
        tc_sema_take(t, t->table_sema, "test", "test");
        tc_tx_entry* e = tc_tx_entry_at(t->txlist, index);
        e->ready_state = static_cast<uint16_t>(TX_READY_STATE::NEW);
        ++t->txlist->conn[0].prty[e->prty_slot].ready_count;
        tu_tx_no_timer(t, 0, index);
        tc_sema_give(t, t->table_sema, "test", "test");
    }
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
TEST_F(resynch_test, never_reset_registry_takes_one_exchange) {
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
TEST_F(resynch_test, reset_pending_purges_what_the_partner_still_holds) {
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
TEST_F(resynch_test, partner_node_resumes_an_object_after_its_restart) {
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
TEST_F(resynch_test, partner_node_delivers_an_mu_id_once) {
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

// One partner process serves two conversations and keeps what it holds
// between them: asked in the second, it reports the distribution of the
// first completed.
TEST_F(resynch_test, partner_node_keeps_its_registry_across_conversations) {
    queue({"--server", write_file("server", pattern(100, 41))});
    ASSERT_TRUE(start_node_partner({"node"}, "2"));
    open_conversation();
    set_flags(REG_RESYNCH_NEEDED);
    ASSERT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE);
    send_one();
    end_conversation();

    open_conversation();
    t->conv_control_state = 1;
    ts_build_cqmu(ws, 1, 1);
    ASSERT_EQ(tu_cmuq_write(t, 0, 0, t->table_sema, 0, t->cmu_length, t->cmu_buffer, TC_NO_ENTRY), TC_STEP_DONE);
    ASSERT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_SENT);
    // The report of the delivery went with the first conversation; this
    // one hears the answer to the query alone.
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
    ASSERT_EQ(ts_parse_cmu(ws), TC_GOT_CRMU);
    EXPECT_EQ(t->mu_id, 1);
    EXPECT_EQ(ws->ts.crmu_state, state(MUID_STATE::COMPLETED));
    ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_TURN_AROUND);
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(record_of("conversation "), (std::vector<std::string>{"conversation 1", "conversation 2"}));
    EXPECT_EQ(record_of("node cqmu 1 -> ").size(), 1u);
}

// Reset requests whose time is no date-time value: the partner node takes
// none of them and answers nothing.
TEST_F(resynch_test, partner_node_refuses_a_malformed_reset_time) {
    const char* const units[] = {
        "00141585060300000001" "0a0907ea0c10150a0b00",         // no offset byte
        "00161585060300000001" "0c0907ea0c10150a0b004e01",     // a signed offset without its minutes
        "00171585060300000001" "0d0907ea0c10150a0b00e90000",   // X'E9' in the 11-byte form
    };
    ASSERT_TRUE(start_node_partner({"node"}));
    open_conversation();
    for (const char* hex : units) {
        SCOPED_TRACE(hex);
        const std::string h(hex);
        t->data_length = static_cast<uint16_t>(h.size() / 2);
        for (size_t i = 0; i < h.size(); i += 2)
            t->data_buffer[i / 2] = static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16));
        ASSERT_EQ(tu_send_conv_mgr(&ws->conv, TC_SEND), TC_CONV_OK);
        size_t answers = 0;
        TC_EVENT r;
        while ((r = tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE)) == TC_CONV_OK) ++answers;
        EXPECT_EQ(r, TC_TURN_AROUND);
        EXPECT_EQ(answers, 0u);
    }
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(record_of("failed unit ").size(), 3u);
    EXPECT_TRUE(record_of("node rrmu ").empty());
    EXPECT_TRUE(partner_state().empty());
}

// A partner node that reports one held MU_ID per request (its limit of
// completion reports): each cycle purges one, and the third request is
// acknowledged. The MU_IDs were never assigned here (next MU_ID 1), and
// the partner does not report them purged, so each gets its PRMU.
TEST_F(resynch_test, partner_limit_of_reports_takes_one_cycle_per_mu_id) {
    std::ofstream(state_file()) << "zel-partner-registry 1\nnext 3\nreset 07ea0c10150a0b00e9\ndelivered 2\n"
                                   "mu 1 1 3 0 0\nmu 2 1 3 0 0\n";
    set_flags(REG_RESYNCH_NEEDED);
    ASSERT_TRUE(start_node_partner({"--crmu-limit", "1", "node"}));
    open_conversation();
    EXPECT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE) << log();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    const std::vector<std::string> rrmus = record_of("node rrmu ");
    ASSERT_EQ(rrmus.size(), 3u);
    EXPECT_EQ(rrmus[0].substr(rrmus[0].size() - 7), "crmus 1");
    EXPECT_EQ(rrmus[1].substr(rrmus[1].size() - 7), "crmus 1");
    EXPECT_EQ(rrmus[2].substr(rrmus[2].size() - 4), "ramu");
    EXPECT_EQ(record_of("node prmu "), (std::vector<std::string>{"node prmu 1", "node prmu 2"}));
    EXPECT_EQ(logged(TS_MSG_RESYNCH_CRMU_UNASSIGNED), 2u);
    EXPECT_EQ(logged(TS_MSG_RESYNCH_RAMU_MISMATCH), 0u);
}

// A partner node out of step with this side takes no distribution and
// asks for a reset instead: a registry never reset with report X'085D0005';
// a MU_ID below its window (next MU_ID 10, from its state file) with
// X'085D0001' and the window's bounds.
TEST_F(resynch_test, partner_node_out_of_step_asks_for_a_reset) {
    struct case_ {
        const char* name;
        const char* state;   // the partner's state file, "" none
        uint32_t code;
        std::vector<uint32_t> window;
    };
    const case_ cases[] = {
        {"never reset", "", 0x085D0005, {}},
        {"below the window", "zel-partner-registry 1\nnext 10\nreset 07ea0c10150a0b00e9\ndelivered 4\n", 0x085D0001,
         {10, 265}},
    };
    int32_t mu_id = 0;
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        unlink(state_file().c_str());
        if (*c.state) std::ofstream(state_file()) << c.state;
        queue({"--server", write_file("server", pattern(100, 60))});
        ASSERT_TRUE(start_node_partner({"node"}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));   // the earlier MU_IDs still wait
        send_one();
        ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
        ASSERT_EQ(ts_parse_cmu(ws), TC_GOT_REMU);
        EXPECT_EQ(t->mu_id, mu_id);
        ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
        ASSERT_EQ(ts_parse_snacr(ws), TC_SNACR_PARSED);
        EXPECT_EQ(t->sense_code, c.code);
        ASSERT_EQ(ws->ts.remu_suppl_count, c.window.size());
        for (size_t i = 0; i < c.window.size(); ++i) {
            uint32_t bound = 0;
            ASSERT_EQ(ws->ts.remu_suppl_length[i], 4);
            ASSERT_TRUE(zel::byte_reader(ws->ts.remu_suppl_report[i], 4).get_u32(bound));
            EXPECT_EQ(bound, c.window[i]);
        }
        ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_TURN_AROUND);
        end_conversation();
        ASSERT_TRUE(partner_done()) << partner->output();
        EXPECT_TRUE(record_of("delivered ").empty());
    }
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
    int32_t next = 1;          // this side's next MU_ID
    const char* text = "";     // in the log, "" nothing further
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
     {"serve", "remu:1:5:1:0x085D0005:NETB.NODEB", "ctl:REVERSE", "serve", "reset"}, TC_END_FAILED, TS_MSG_RESYNCH_REMU, "", "",
     1, "report code 085d0005 received for MU_ID 5."},
    {"a RAMU of another request",
     {"serve", "raw:00151586060300000001" "0b09" "07d0010100000000e9", "ctl:REVERSE", "node"}, TC_RESYNCH_DONE,
     TS_MSG_RESYNCH_RAMU_MISMATCH, "", ""},
    {"a RAMU with another next MU_ID", {"node:turns=1:ramunext=2", "node"}, TC_RESYNCH_DONE,
     TS_MSG_RESYNCH_RAMU_MISMATCH, "", ""},
    {"a RAMU whose time is one hundredth off", {"node:turns=1:ramuskew=1", "node"}, TC_RESYNCH_DONE,
     TS_MSG_RESYNCH_RAMU_MISMATCH, "", ""},
    // The offset takes no part: this one RAMU ends the exchange.
    {"a RAMU whose time has another UTC offset", {"node:turns=1:ramuzone=1", "ctl:DEALLOC"}, TC_RESYNCH_DONE, 0, "",
     ""},
    {"a quiescing partner's CRMU without MU_ID", {"serve", "crmu:0x10", "ctl:REVERSE", "node"}, TC_RESYNCH_DONE, 0,
     "", ""},
    // Never assigned here: a purge unless the partner has purged it.
    {"CRMUs for MU_IDs this side never assigned", {"serve", "crmu:0x80:50:1", "crmu:0x03:51:1", "ctl:REVERSE", "node"},
     TC_RESYNCH_DONE, 0, "node prmu 50", "node prmu 51", 1, "reports state 9 for MU_ID 51, never assigned"},
    // Used here and gone: a purge even for one the partner reports purged.
    {"a CRMU reporting purged a MU_ID this side has used", {"serve", "crmu:0x80:50:1", "ctl:REVERSE", "node"},
     TC_RESYNCH_DONE, TS_MSG_RESYNCH_CRMU_PURGED, "", "node prmu 50", 60, "reports state 4 for MU_ID 50,"},
};

TEST_F(resynch_test, partner_answers_and_failures) {
    for (const answer_case& c : kAnswerCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tu_muid_reset(t, 0, 0, t->table_sema, c.next, nullptr), 0);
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
        EXPECT_NE(logged_now.find(c.text), std::string::npos) << logged_now;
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

// The partner has aborted the connection before the reset request goes:
// the send fails, the request leaves the queue all the same, and the reset
// stays pending for the next send turn.
TEST_F(resynch_test, failed_send_of_the_request_leaves_the_queue_empty) {
    set_flags(REG_RESYNCH_NEEDED);
    ASSERT_TRUE(start_node_partner({"reset"}));
    open_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();

    EXPECT_EQ(ts_mu_id_resynch(ws), TC_END_FAILED) << log();
    if (t->conv_allocated) tu_dealloc_exit(&ws->conv);
    const tc_cmuq_head& q = t->cmuq_seg->head[0][0];
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(q.unread, 0);
    EXPECT_EQ(q.first, TC_NO_ENTRY);
    EXPECT_EQ(registry().registry_flags, REG_RESYNCH_NEEDED);
    EXPECT_TRUE(record_of("node rrmu ").empty());
}

// Two other conversations of the connection still run: the purge waits
// until they have ended (one pause of five seconds here).
TEST_F(resynch_test, waits_for_the_other_conversations) {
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

// A resynchronising task killed at random moments: once the node's check
// has repaired what the task left and its claim is given back, the next
// task finishes the reset, every distribution is still queued and ready as
// new work, and the node is consistent.
TEST_F(resynch_test, killed_at_random_moments_the_next_task_finishes) {
    constexpr int kDists = 3;
    std::vector<uint16_t> ids;
    for (int i = 0; i < kDists; ++i)
        ids.push_back(queue({"--server", write_file("server" + std::to_string(i), pattern(20000, 50 + i))}));
    ASSERT_TRUE(start_node_partner({"node"}, "0"));
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    tcptest::process::options env{node.dir(), {}, ""};
    if (geteuid() != 0) env.env["ZEL_TCP_LOCAL_PORTS"] = "39000-39999";
    long long span_us = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The distributions go (again) under MU_IDs the partner completes.
        open_conversation();
        if (round == 0) {
            set_flags(REG_RESYNCH_NEEDED);
            ASSERT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE) << log();
        }
        set_conversations(kDists);
        for (int i = 0; i < kDists; ++i) send_one();
        end_conversation();
        set_conversations(0);
        set_flags(REG_RESYNCH_NEEDED);

        auto task = std::make_unique<tcptest::process>(std::vector<std::string>{tcptest::bin("resynch_task")}, env);
        if (round == 0) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_NE(task->wait_line("resynch 242", 30000), "") << task->output() << log();
            span_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                          .count();
        } else {
            usleep(static_cast<useconds_t>(std::uniform_int_distribution<long long>(0, span_us)(rng)));
        }
        task.reset();   // SIGKILL, wherever it is

        const zeltest::zelnode_result repaired = zeltest::zelnode({"check", "--repair"});
        EXPECT_TRUE(repaired.code == 0 || repaired.code == 3) << repaired.out;
        // The repair gave the dead task's claim back.
        EXPECT_EQ(registry().registry_flags & REG_RESYNCH_CLAIMED, 0) << repaired.out;
        if (registry().registry_flags & REG_RESYNCH_NEEDED) {
            task = std::make_unique<tcptest::process>(std::vector<std::string>{tcptest::bin("resynch_task")}, env);
            EXPECT_NE(task->wait_line("resynch 242", 30000), "") << task->output() << log().substr(log().size() > 3000 ? log().size() - 3000 : 0) << zeltest::read_file(record_path()).substr(0, 0);
            task->wait(30000);
        }
        const tc_muid_registry reg = registry();
        EXPECT_EQ(reg.registry_flags, 0);
        EXPECT_EQ(reg.first, TC_NO_ENTRY);
        EXPECT_EQ(reg.next_mu_id, 1);
        // Each distribution is new work, or (killed right after its MU_ID
        // went) waits for its retry timer, as after any purge.
        for (uint16_t id : ids) {
            const int32_t i = tx_of(id);
            ASSERT_GE(i, 0);
            const bool waits = tx(i)->ready_state == 0 && tx(i)->timer_start != 0 && tx(i)->muid_index < 0;
            EXPECT_TRUE(tx(i)->ready_state == static_cast<uint16_t>(TX_READY_STATE::NEW) || waits)
                << tx(i)->ready_state << " " << tx(i)->timer_start;
            EXPECT_EQ(stored_cb(id).entry_mu_id, 0u);
            if (waits) expire_retry_timer(i);
        }
        expect_consistent();
    }
}

// A task killed while it disposed of a distribution the partner had
// completed or refused: its MU_ID is marked discarded or reported, the
// transmission entry and the control block are gone, the purge never came.
// The next reset purges that MU_ID too, without a control block to change,
// and the node's tasks run on.
TEST_F(resynch_test, mu_id_of_an_interrupted_disposal_is_purged) {
    const MU_DISPOSITION dispositions[] = {MU_DISPOSITION::PURGED, MU_DISPOSITION::REPORTED};
    ASSERT_TRUE(start_node_partner({"node"}, "0"));
    tcptest::process::options env{node.dir(), {}, ""};
    if (geteuid() != 0) env.env["ZEL_TCP_LOCAL_PORTS"] = "39000-39999";
    for (const MU_DISPOSITION d : dispositions) {
        SCOPED_TRACE(static_cast<int>(d));
        const uint16_t id = queue({"--server", write_file("server", pattern(3000, 70))});
        open_conversation();
        set_flags(REG_RESYNCH_NEEDED);
        ASSERT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE) << log();
        send_one();
        end_conversation();
        int32_t index = TC_NO_ENTRY;
        tu_muid_find(t, 0, 0, t->table_sema, 1, &index);
        ASSERT_GE(index, 0);
        tc_muid_entry image{};
        image.disposition = static_cast<uint16_t>(d);
        tu_muid_update(t, 0, 0, t->table_sema, 1, index, MUID_UPD_DISPOSITION, &image);
        tu_tx_remove(t, 0, t->table_sema, 0, tx_of(id));
        t->cur_sl_id = TC_NO_ELEMENT;
        t->sl_entry_len = 0;
        tu_sl_discard(t, id, 0);
        set_conversations(0);
        set_flags(REG_RESYNCH_NEEDED);

        tcptest::process task(std::vector<std::string>{tcptest::bin("resynch_task")}, env);
        EXPECT_NE(task.wait_line("resynch 242", 30000), "") << task.output() << log();
        task.wait(30000);
        ASSERT_EQ(__atomic_load_n(&t->ctl->shutdown_flag, __ATOMIC_SEQ_CST), 0) << log();
        const tc_muid_registry reg = registry();
        EXPECT_EQ(reg.registry_flags, 0);
        EXPECT_EQ(reg.first, TC_NO_ENTRY);
        EXPECT_EQ(reg.next_mu_id, 1);
        EXPECT_EQ(record_of("node prmu ").size(), static_cast<size_t>(d == MU_DISPOSITION::PURGED ? 1 : 2));
        expect_consistent();
    }
}

// Another live task of the connection resynchronises: this one touches
// nothing and ends its conversation normally. A claim whose task has ended
// (killed while it waited for the partner's answer), or that names no task
// at all, is taken over: this task resets the registry with the partner.
TEST_F(resynch_test, claim_of_a_live_task_refuses_and_of_an_ended_one_is_taken_over) {
    enum class claimer { live, ended, none };
    const struct {
        const char* name;
        claimer who;
    } cases[] = {{"live", claimer::live}, {"ended", claimer::ended}, {"none", claimer::none}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(node.path("log/node.log").c_str());
        set_flags(REG_RESYNCH_NEEDED);
        if (c.who == claimer::none) {
            set_flags(REG_RESYNCH_CLAIMED);
        } else {
            // A task of its own claims: a process that lives on, or one that
            // ends at once without giving the claim back.
            int pipe_fds[2];
            ASSERT_EQ(pipe(pipe_fds), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                bool taken = false;
                tc_resynch_claim(t, 0, 0, t->table_sema, &taken);
                (void)!write(pipe_fds[1], "c", 1);
                if (c.who == claimer::live) pause();
                _exit(0);
            }
            char got = 0;
            ASSERT_EQ(read(pipe_fds[0], &got, 1), 1);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            if (c.who == claimer::ended) waitpid(child, nullptr, 0);
            if (c.who == claimer::live) {
                EXPECT_EQ(ts_mu_id_resynch(ws), TC_END_NORMAL);
                EXPECT_EQ(registry().registry_flags, REG_RESYNCH_NEEDED | REG_RESYNCH_CLAIMED);
                EXPECT_EQ(logged(TS_MSG_RESYNCH_PENDING), 1u);
                EXPECT_EQ(logged(TS_MSG_RESYNCH_BUSY), 1u);
                EXPECT_EQ(logged(TS_MSG_RESYNCH_PURGE_STARTS), 0u);
                // The node's check names no live task's claim.
                EXPECT_EQ(zeltest::zelnode({"check"}).out.find("resynchronisation is claimed"), std::string::npos);
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                // Its end leaves a claim that the check names and the
                // recovery gives back.
                const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
                EXPECT_NE(checked.out.find("resynchronisation is claimed by a task that has ended"),
                          std::string::npos)
                    << checked.out;
                EXPECT_NE(checked.code, 0);
                const zeltest::zelnode_result recovered = zeltest::zelnode({"recover"});
                EXPECT_EQ(recovered.code, 0) << recovered.out;
                EXPECT_EQ(registry().registry_flags, REG_RESYNCH_NEEDED);
                continue;
            }
        }
        ASSERT_TRUE(start_node_partner({"node"}));
        open_conversation();
        EXPECT_EQ(ts_mu_id_resynch(ws), TC_RESYNCH_DONE) << log();
        end_conversation();
        ASSERT_TRUE(partner_done()) << partner->output();
        EXPECT_EQ(logged(TS_MSG_RESYNCH_BUSY), 0u);
        EXPECT_EQ(logged(TS_MSG_RESYNCH_DONE), 1u);
        EXPECT_EQ(registry().registry_flags, 0);
        expect_consistent();
    }
}

// No room for the reset request in the shared pool of control MUs: the
// conversation ends abnormally and the reset stays pending.
TEST_F(resynch_test, full_control_mu_pool_ends_abnormally) {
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
