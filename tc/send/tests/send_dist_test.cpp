// Sending distributions for real: zelnode queues them, a send task in this
// process sends them over the TCP/IP layer, and the partner double takes
// the units apart from their byte tables and keeps the objects, which must
// arrive exactly as queued. The exception paths are driven by the partner
// (an ERROR at a CHECK, a connection reset), by the node (a stop, a server
// object gone) and by a second thread that acts while the partner holds a
// CHECK unanswered; after each the node must pass its consistency check.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/moxtscrm.h"
#include "tc/send/moxtsdmu.h"
#include "tc/send/moxtsexc.h"
#include "tc/send/moxtsprs.h"
#include "tc/send/moxtuhld.h"
#include "tc/send/tests/send_node.h"

namespace {

using sendtest::pattern;
using sendtest::state;

// The SEMU from its byte table: LL, X'1578', the report code, MU_ID and
// instance.
std::string semu_hex(uint32_t code, uint32_t mu_id, uint16_t instance) {
    char b[64];
    std::snprintf(b, sizeof b, "00141578067d%08x0603%08x0406%04x", code, mu_id, instance);
    return b;
}

struct send_dist_test : sendtest::send_node {
    // Removes the file that holds an object, as if it were lost.
    void lose_object_file(const fs_ufid& object) {
        char name[FS_NAME_SIZE] = {};
        ASSERT_EQ(db_ufid_getname(t, &object, 0, 0, name), 0);
        ASSERT_EQ(unlink(name), 0);
    }
    // zelnode check finds nothing wrong but the `lost` object files.
    void expect_consistent_but_lost(size_t lost) {
        const zeltest::zelnode_result r = zeltest::zelnode({"check"});
        EXPECT_EQ(r.code, 1) << r.out;
        size_t missing = 0;
        for (size_t at = 0; (at = r.out.find(", which is missing (not repairable)\n", at)) != std::string::npos; ++at) ++missing;
        EXPECT_EQ(missing, lost) << r.out;
        EXPECT_NE(r.out.find(std::to_string(lost) + " faults found"), std::string::npos) << r.out;
    }
    // The first unread control MU of the queue, taken off it; empty when
    // none is unread.
    std::vector<uint8_t> take_unread_cmu() {
        uint16_t length = 0;
        uint8_t unit[TC_CMU_MAX];
        int32_t index = TC_NO_ENTRY;
        if (tu_cmuq_read(t, 0, 0, t->table_sema, &length, unit, &index) != TC_STEP_DONE) return {};
        tu_cmuq_remove(t, 0, 0, t->table_sema, 0, index);
        return {unit, unit + length};
    }
    // Fills the control-MU pool with units of no distribution.
    void fill_cmu_pool() {
        const uint8_t unit[10] = {0x00, 0x0A, 0x15, 0x7E, 0x06, 0x03, 0x00, 0x00, 0x00, 0x63};
        while (tu_cmuq_write(t, 0, 0, t->table_sema, 0, sizeof unit, unit, TC_NO_ENTRY) == TC_STEP_DONE) {
        }
    }
    // Sends the one queued control MU to the partner.
    void send_queued_cmu() { EXPECT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_SENT); }
    void end_conversation() { EXPECT_EQ(tu_dealloc_conv(&ws->conv, TC_END_NORMAL), TC_CONV_OK); }
};

// ---------------------------------------------------------------- objects byte for byte

struct object_case {
    const char* name;
    long agent;    // bytes of the agent object, -1 none
    long server;   // bytes of the server object, -1 none
};
const object_case kObjectCases[] = {
    {"no objects", -1, -1},
    {"empty agent object, server object of a few bytes", 0, 7},
    {"agent and server objects of a few bytes", 5, 11},
    {"agent object alone", 300, -1},
    {"server object of several MB", 1000, 4 * 1024 * 1024 + 17},
    // Two full segments: the suffix no longer fits and goes alone.
    {"server object filling its last segment", -1, 32763 + 32765},
};

// One node for the table: each case's distribution gets the next MU_ID, and
// the earlier ones, still waiting for the partner's report, stay out of the
// way (enough conversations for the new work).
TEST_F(send_dist_test, objects_reach_the_partner_byte_for_byte) {
    int32_t mu_id = 0;
    for (const object_case& c : kObjectCases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        std::vector<std::string> options{"--dest", "NETB.NODEB"};
        const std::vector<uint8_t> agent = pattern(c.agent < 0 ? 0 : c.agent, 1);
        const std::vector<uint8_t> server = pattern(c.server < 0 ? 0 : c.server, 2);
        if (c.agent >= 0) options.insert(options.end(), {"--agent", write_file("agent", agent)});
        if (c.server >= 0) options.insert(options.end(), {"--server", write_file("server", server)});
        const uint16_t id = queue(options);
        ASSERT_TRUE(start_partner({"serve"}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));
        t->conv_control_state = 1;

        EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT) << log() << zeltest::read_file(record_path());
        end_conversation();
        ASSERT_TRUE(partner_done()) << partner->output();

        const std::vector<std::string> dmu = record_of("dmu ");
        ASSERT_EQ(dmu.size(), 1u);
        const std::string a = c.agent < 0 ? "-" : std::to_string(c.agent);
        const std::string s = c.server < 0 ? "-" : std::to_string(c.server);
        EXPECT_EQ(dmu[0].rfind("dmu 1 1570 " + std::to_string(mu_id) + " 1 header=", 0), 0u) << dmu[0];
        EXPECT_NE(dmu[0].find(" agent=" + a + " server=" + s), std::string::npos) << dmu[0];
        if (c.agent >= 0) {
            EXPECT_EQ(read_bytes(objects() + "/dmu-1.agent"), agent);
        }
        if (c.server >= 0) {
            EXPECT_TRUE(read_bytes(objects() + "/dmu-1.server") == server);
        }
        EXPECT_TRUE(record_of("unit ").empty());
        if (c.server > 100000) {
            EXPECT_FALSE(record_of("ctl CHECK").empty());
        }

        // Sent and waiting for the partner's report: TRANSFER PENDING, the
        // entry given back but not ready, the block marked as being sent.
        EXPECT_EQ(state_of(mu_id), state(MUID_STATE::TRANSFER_PENDING));
        const int32_t i = tx_of(id);
        ASSERT_GE(i, 0);
        EXPECT_EQ(tx(i)->taken, 0);
        EXPECT_EQ(tx(i)->ready_state, 0);
        EXPECT_EQ(tx(i)->attempts, 1);
        const ds_control_block cb = stored_cb(id);
        EXPECT_EQ(cb.entry_mu_id, mu_id);
        EXPECT_EQ(cb.tc_hold, static_cast<uint16_t>(DS_TC_HOLD::SENDING));
        EXPECT_EQ(cb.muid_record_id, muid(mu_id).record_id);
        EXPECT_EQ(t->conv_control_state, 2);   // this turn's distribution is done
        EXPECT_EQ(ws->ts.server_read_open, 0);
        expect_consistent();
    }
}

// The partner holds the CHECK before the last piece unanswered while the
// test looks at the registry: the last piece goes only after the MU_ID is
// TRANSFER PENDING. An agent object over 4096 bytes makes that CHECK come
// right before the last piece.
TEST_F(send_dist_test, mu_id_is_transfer_pending_before_the_last_piece) {
    queue({"--agent", write_file("agent", pattern(5000, 3)), "--server", write_file("server", pattern(100, 4))});
    const std::string gate = path("gate");
    ASSERT_TRUE(start_partner({"serve:gate=" + gate}));
    open_conversation();
    std::atomic<uint16_t> seen_state{0};
    std::atomic<size_t> seen_dmus{99};
    std::thread watcher([&] {
        while (record_of("ctl CHECK").empty()) usleep(2000);
        // The sender waits for the answer; nothing changes the registry now.
        const tc_muid_registry& reg = t->muid_seg->registry[0][0];
        if (reg.first >= 0) seen_state = tc_muid_entry_at(t->muid_seg, reg.first)->state;
        seen_dmus = record_of("dmu ").size();
        std::ofstream{gate};
    });
    EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT);
    watcher.join();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(seen_state, state(MUID_STATE::TRANSFER_PENDING));
    EXPECT_EQ(seen_dmus, 0u);   // the suffix had not arrived
    EXPECT_EQ(record_of("dmu ").size(), 1u);
    // Transport prefix, command, destination list, agent object, server
    // object and suffix.
    EXPECT_EQ(record_of("data ").size(), 6u);
}

// ---------------------------------------------------------------- exceptions

// A stop before anything was sent (stop now, or a registry reset pending):
// nothing goes to the partner, the MU_ID waits for a retry (or ends, once
// the connection's retries are used up), and a SEMU with the stop's report
// code is queued and sent next.
TEST_F(send_dist_test, stop_during_the_first_build_sends_nothing_and_queues_the_semu) {
    struct stop_case {
        const char* name;
        bool registry_reset;   // the stop: a pending registry reset, else stop now
        uint16_t retry_limit;
        uint16_t expected_state;
    };
    const stop_case cases[] = {
        {"stop now, retried", false, 3, state(MUID_STATE::RETRY_PENDING)},
        {"stop now, retries used up", false, 1, state(MUID_STATE::TERMINATION_PENDING)},
        {"registry reset pending", true, 3, state(MUID_STATE::RETRY_PENDING)},
    };
    int32_t mu_id = 0;
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        const uint16_t id = queue({"--server", write_file("server", pattern(50000, 5))});
        const int32_t i = tx_of(id);
        ASSERT_GE(i, 0);
        t->ctl->conn[0].retry_limit = c.retry_limit;
        ASSERT_TRUE(start_partner({"serve"}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));
        if (c.registry_reset)
            tu_muid_reg_flag(t, 0, 0, t->table_sema, REG_RESYNCH_NEEDED, 0, nullptr);
        else
            tc_set_exit_flag(t->ctl, static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW));

        EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_ENDED);
        EXPECT_EQ(logged(TS_MSG_DMU_STOPPED), static_cast<size_t>(mu_id));
        EXPECT_EQ(log_count("Sending MU_ID " + std::to_string(mu_id) + " on connection CONN0 is interrupted"), 1u);
        EXPECT_EQ(state_of(mu_id), c.expected_state);
        EXPECT_EQ(muid(mu_id).sense_code, TS_SENSE_STOPPED);
        EXPECT_EQ(tx(i)->taken, 0);
        tc_set_exit_flag(t->ctl, static_cast<int16_t>(TC_EXIT_FLAG::RUN));
        tu_muid_reg_flag(t, 0, 0, t->table_sema, 0, REG_RESYNCH_NEEDED, nullptr);
        send_queued_cmu();
        EXPECT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_QUEUE_EMPTY);
        end_conversation();
        ASSERT_TRUE(partner_done()) << partner->output();
        EXPECT_TRUE(record_of("dmu ").empty());
        EXPECT_EQ(record_of("data ").size(), 1u);   // the SEMU alone
        EXPECT_TRUE(record_of("ctl ERROR").empty());   // nothing of the MU went: no error to signal
        EXPECT_EQ(log_count("DS_SEND_DMU_ENCODE_EXCEPT"), 0u);
        EXPECT_EQ(record_of("unit "), std::vector<std::string>{"unit " + semu_hex(TS_SENSE_STOPPED, mu_id, 1)});
        expect_consistent();
    }
}

// The task's stop request arrives while pieces are out: the error is
// signalled on the conversation, the partner's MU is broken off, no 40504.
// Once the last piece is going (the MU_ID TRANSFER PENDING), a stop no
// longer breaks the MU off: it is sent whole.
TEST_F(send_dist_test, task_stop_after_some_pieces_signals_the_error) {
    struct stop_case {
        const char* name;
        long server;   // bytes of the server object behind a 5000-byte agent object
        bool last_piece;   // the first CHECK comes before the last piece
    };
    const stop_case cases[] = {
        {"stop while server segments remain", 200000, false},
        {"stop while the last piece goes", 100, true},
    };
    int32_t mu_id = 0;
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        queue({"--agent", write_file("agent", pattern(5000, 6)), "--server", write_file("server", pattern(c.server, 7))});
        const std::string gate = path("gate" + std::to_string(mu_id));
        ASSERT_TRUE(start_partner({"serve:gate=" + gate}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));
        t->conv_control_state = 1;
        std::thread stopper([&] {
            while (record_of("ctl CHECK").empty()) usleep(2000);
            co_header(t)->stop_request = 1;
            std::ofstream{gate};
        });
        EXPECT_EQ(ts_send_dist(ws, TC_START), c.last_piece ? TC_DMU_SENT : TC_DMU_ENDED);
        stopper.join();
        co_header(t)->stop_request = 0;
        EXPECT_EQ(logged(TS_MSG_DMU_STOPPED), 0u);
        if (c.last_piece) {
            EXPECT_EQ(state_of(mu_id), state(MUID_STATE::TRANSFER_PENDING));
            EXPECT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_QUEUE_EMPTY);
        } else {
            EXPECT_EQ(state_of(mu_id), state(MUID_STATE::RETRY_PENDING));
            send_queued_cmu();
        }
        end_conversation();
        ASSERT_TRUE(partner_done()) << partner->output();
        const std::vector<std::string> dmu = record_of("dmu ");
        ASSERT_EQ(dmu.size(), 1u);
        if (c.last_piece) {
            EXPECT_NE(dmu[0].find(" agent=5000 server=100"), std::string::npos) << dmu[0];
            EXPECT_TRUE(record_of("ctl ERROR").empty());
            EXPECT_TRUE(record_of("unit ").empty());
        } else {
            EXPECT_EQ(dmu[0], "dmu 1 1570 " + std::to_string(mu_id) + " 1 broken");
            EXPECT_EQ(record_of("ctl ERROR").size(), 1u);
            EXPECT_EQ(record_of("unit "), std::vector<std::string>{"unit " + semu_hex(TS_SENSE_STOPPED, mu_id, 1)});
        }
    }
    expect_consistent();
}

// The partner's connection goes at the CHECK before a later piece: 6,
// whatever else; the MU_ID remembers the conversation failure. A stop
// that arrives while that send is under way changes nothing: no error is
// signalled on a conversation that is gone; nor does a full control-MU
// pool, which only keeps the SEMU out.
TEST_F(send_dist_test, transport_failure_on_a_later_send) {
    struct failure_case {
        const char* name;
        bool stop;
        bool pool_full;
        bool last_piece;   // the CHECK that fails is the one before the last piece
    };
    const failure_case cases[] = {
        {"no stop", false, false, false},
        {"stop now pending", true, false, false},
        {"at the last piece", false, false, true},
        {"control-MU pool full", false, true, false},
    };
    const std::string pool_full_line = "DS_SEND_CLEANUP_EXCEPT ended with an error: action 8, state 6, input 3";
    int32_t mu_id = 0;
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool stop = c.stop;
        ++mu_id;
        // An agent object over 4096 bytes and a small server object put the
        // first CHECK before the last piece.
        std::vector<std::string> options{"--server", write_file("server", pattern(c.last_piece ? 100 : 200000, 8))};
        if (c.last_piece) options.insert(options.end(), {"--agent", write_file("agent", pattern(5000, 20))});
        const uint16_t id = queue(options);
        if (c.pool_full) fill_cmu_pool();
        const size_t pool_full_before = log_count(pool_full_line);
        const std::string gate = path("gate" + std::to_string(mu_id));
        ASSERT_TRUE(start_partner({"serve:resetat=1:gate=" + gate}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));
        std::thread stopper([&] {
            while (record_of("ctl CHECK").empty()) usleep(2000);
            if (stop) tc_set_exit_flag(t->ctl, static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW));
            std::ofstream{gate};
        });
        EXPECT_EQ(ts_send_dist(ws, TC_START), TC_CONV_FAILED);
        stopper.join();
        tc_set_exit_flag(t->ctl, static_cast<int16_t>(TC_EXIT_FLAG::RUN));
        ASSERT_TRUE(partner_done()) << partner->output();
        EXPECT_GE(record_of("data ").size(), 1u);
        EXPECT_TRUE(record_of("ctl ERROR").empty());
        EXPECT_EQ(logged(TS_MSG_DMU_STOPPED), 0u);
        EXPECT_EQ(muid(mu_id).conv_failed, 1);
        EXPECT_EQ(state_of(mu_id), state(MUID_STATE::RETRY_PENDING));
        EXPECT_EQ(muid(mu_id).sense_code, TU_SENSE_CONV_FAILED);
        EXPECT_EQ(tx(tx_of(id))->taken, 0);
        EXPECT_EQ(t->conv_allocated, 0);
        EXPECT_EQ(log_count(pool_full_line), pool_full_before + (c.pool_full ? 1 : 0));
        EXPECT_EQ(muid(mu_id).cmuq_index == TC_NO_ENTRY, c.pool_full);   // the SEMU queued, or kept out
    }
    expect_consistent();
}

// The server object's file is gone: 40503, the error is signalled after the
// header went, and the MU_ID ends (the object cannot come back by itself).
// The SEMU is queued however the partner takes the error signal; what the
// partner answers decides the result.
TEST_F(send_dist_test, server_object_read_failure) {
    struct answer_case {
        const char* name;
        const char* serve;
        TC_EVENT expected;
        const char* decided;   // the step of the 40496 that ends the error signalling
        bool pool_full;        // the control-MU pool has no room for the SEMU
    };
    // The cases with a full pool come last: the pool stays full.
    const answer_case cases[] = {
        {"partner takes note", "serve", TC_DMU_ENDED, "action 3, state 3, input 25", false},
        {"partner answers with its own error", "serve:onerror=error", TC_PARTNER_ERROR, "action 6, state 5, input 25",
         false},
        {"partner deallocates", "serve:onerror=dealloc", TC_CONV_FAILED, "action 5, state 4, input 25", false},
        {"partner takes note, pool full", "serve", TC_SUB_FAILED, "action 4, state 3, input 20", true},
        {"partner deallocates, pool full", "serve:onerror=dealloc", TC_CONV_FAILED, "action 5, state 4, input 20", true},
    };
    int32_t mu_id = 0;
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        if (c.pool_full) fill_cmu_pool();
        const uint16_t id = queue({"--server", write_file("server", pattern(1000, 9))});
        lose_object_file(stored_cb(id).server_ufid);
        ASSERT_TRUE(start_partner({c.serve}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));
        EXPECT_EQ(ts_send_dist(ws, TC_START), c.expected);
        EXPECT_EQ(logged(TS_MSG_SERVER_READ), static_cast<size_t>(mu_id));
        EXPECT_NE(log().find("server object for connection CONN0 cannot be started: result e."), std::string::npos);
        EXPECT_EQ(log_count(std::string("DS_SEND_DMU_ENCODE_EXCEPT ended with an error: ") + c.decided), 1u) << log();
        EXPECT_EQ(state_of(mu_id), state(MUID_STATE::TERMINATION_PENDING));
        EXPECT_EQ(muid(mu_id).sense_code, TS_SENSE_SERVER_UNAVAILABLE);
        EXPECT_EQ(tx(tx_of(id))->taken, 0);
        const std::string semu = semu_hex(TS_SENSE_SERVER_UNAVAILABLE, mu_id, 1);
        if (c.pool_full) {
            EXPECT_EQ(muid(mu_id).cmuq_index, TC_NO_ENTRY);   // no SEMU
            if (t->conv_allocated) end_conversation();
        } else if (c.expected == TC_DMU_ENDED) {
            send_queued_cmu();
            end_conversation();
        } else {
            // The turn is over: the SEMU waits on the queue for the next one.
            EXPECT_EQ(hex(take_unread_cmu()), semu);
            if (t->conv_allocated) tu_dealloc_exit(&ws->conv);
        }
        ASSERT_TRUE(partner_done()) << partner->output();
        EXPECT_EQ(record_of("dmu "), std::vector<std::string>{"dmu 1 1570 " + std::to_string(mu_id) + " 1 broken"});
        EXPECT_EQ(record_of("ctl ERROR").size(), 1u);
        if (c.expected == TC_DMU_ENDED) {
            EXPECT_EQ(record_of("unit "), std::vector<std::string>{"unit " + semu});
        }
        if (c.pool_full) {
            EXPECT_TRUE(record_of("unit ").empty());
        }
    }
    expect_consistent_but_lost(5);
}

// The agent object's file is gone when its piece is built, after the header
// went: 40537, the error is signalled, the MU_ID ends with the object's
// report code, and the SEMU carries it. The node check names the lost file.
TEST_F(send_dist_test, agent_object_gone_after_the_header_went) {
    const uint16_t id = queue({"--agent", write_file("agent", pattern(300, 21))});
    lose_object_file(stored_cb(id).agent_ufid);
    ASSERT_TRUE(start_partner({"serve"}));
    open_conversation();
    EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_ENDED);
    EXPECT_EQ(logged(TC_MSG_AGENT_OPEN), 1u);
    EXPECT_EQ(state_of(1), state(MUID_STATE::TERMINATION_PENDING));
    EXPECT_EQ(muid(1).sense_code, TS_SENSE_OBJECT_ERROR);
    EXPECT_EQ(tx(tx_of(id))->taken, 0);
    send_queued_cmu();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(record_of("dmu "), std::vector<std::string>{"dmu 1 1570 1 1 broken"});
    EXPECT_EQ(record_of("ctl ERROR").size(), 1u);
    EXPECT_EQ(record_of("unit "), std::vector<std::string>{"unit " + semu_hex(TS_SENSE_OBJECT_ERROR, 1, 1)});
    expect_consistent_but_lost(1);
}

// The partner answers a CHECK with its own ERROR: the distribution waits
// for the partner's report on the MU_ID, and no SEMU is queued. So also
// when the CHECK is the one before the last piece, with the MU_ID already
// TRANSFER PENDING (an agent object over 4096 bytes puts it there).
TEST_F(send_dist_test, partner_error_at_a_check) {
    struct check_case {
        const char* name;
        long agent;    // bytes of the agent object, -1 none
        long server;
    };
    const check_case cases[] = {
        {"a CHECK between server segments", -1, 200000},
        {"the CHECK before the last piece", 5000, 100},
        // The second segment fills its piece: the suffix follows alone.
        {"the CHECK before a full last server segment", -1, 32763 + 32765},
    };
    int32_t mu_id = 0;
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        std::vector<std::string> options{"--server", write_file("server", pattern(c.server, 10))};
        if (c.agent >= 0) options.insert(options.end(), {"--agent", write_file("agent", pattern(c.agent, 19))});
        const uint16_t id = queue(options);
        ASSERT_TRUE(start_partner({"serve:error"}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));
        EXPECT_EQ(ts_send_dist(ws, TC_START), TC_PARTNER_ERROR);
        EXPECT_EQ(ws->conv.tcp.conv_state, CONV_RECEIVE);
        EXPECT_EQ(tu_enquire_tx(t, 0, nullptr), 0);   // no hold for the partner's own error
        EXPECT_EQ(state_of(mu_id), state(MUID_STATE::RETRY_PENDING));
        EXPECT_EQ(tx(tx_of(id))->taken, 0);
        EXPECT_EQ(log_count("DS_SEND_PROG_ERROR_RECEIVED ended with an error: action 3, state 3, input 17"),
                  static_cast<size_t>(mu_id));
        EXPECT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_QUEUE_EMPTY);
        tu_dealloc_exit(&ws->conv);
        ASSERT_TRUE(partner_done()) << partner->output();
        EXPECT_TRUE(record_of("unit ").empty());
        EXPECT_EQ(record_of("dmu "), std::vector<std::string>{"dmu 1 1570 " + std::to_string(mu_id) + " 1 broken"});
    }
    expect_consistent();
}

// A full control-MU pool: the SEMU cannot be queued, 40496 says so, the
// MU_ID has its pending state and report code all the same, and the node
// is consistent.
TEST_F(send_dist_test, full_control_mu_pool) {
    const uint16_t id = queue({"--server", write_file("server", pattern(100, 11))});
    fill_cmu_pool();
    const uint16_t used = t->cmuq_seg->pool.pool_used;
    ASSERT_TRUE(start_partner({"serve"}));
    open_conversation();
    tc_set_exit_flag(t->ctl, static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW));
    EXPECT_EQ(ts_send_dist(ws, TC_START), TC_SUB_FAILED);
    EXPECT_NE(log().find("State machine DS_SEND_CLEANUP_EXCEPT ended with an error: action 8, state 6, input 3"),
              std::string::npos)
        << log();
    EXPECT_EQ(t->cmuq_seg->pool.pool_used, used);
    EXPECT_EQ(state_of(1), state(MUID_STATE::RETRY_PENDING));
    EXPECT_EQ(muid(1).sense_code, TS_SENSE_STOPPED);
    EXPECT_EQ(muid(1).cmuq_index, TC_NO_ENTRY);
    EXPECT_EQ(tx(tx_of(id))->taken, 0);
    tc_set_exit_flag(t->ctl, static_cast<int16_t>(TC_EXIT_FLAG::RUN));
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_TRUE(record_of("data ").empty());
    expect_consistent();
}

// A control MU whose send fails stays queued, unread, and goes first at the
// next send of any task of the connection.
TEST_F(send_dist_test, control_mu_lost_on_the_transport_stays_queued) {
    const uint8_t prmu[10] = {0x00, 0x0A, 0x15, 0x7E, 0x06, 0x03, 0x00, 0x00, 0x00, 0x07};
    ASSERT_EQ(tu_cmuq_write(t, 0, 0, t->table_sema, 0, sizeof prmu, prmu, TC_NO_ENTRY), TC_STEP_DONE);
    // A conversation whose partner has gone.
    ASSERT_TRUE(start_partner({"reset"}));
    open_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    TC_EVENT rc = TC_CMU_SENT;
    for (int tries = 0; tries < 50 && rc == TC_CMU_SENT; ++tries) {
        // The first send may still reach the socket's buffer before the
        // reset is known; then the unit was sent and is off the queue.
        rc = ts_send_cmu(ws, TC_SEND_CMUS);
        if (rc == TC_CMU_SENT) {
            ASSERT_EQ(tu_cmuq_write(t, 0, 0, t->table_sema, 0, sizeof prmu, prmu, TC_NO_ENTRY), TC_STEP_DONE);
        }
    }
    ASSERT_EQ(rc, TC_CONV_FAILED);
    EXPECT_EQ(take_unread_cmu(), std::vector<uint8_t>(prmu, prmu + sizeof prmu));
}

// The partner answers the CHECK before a control MU with its own ERROR: 7,
// the turn passes to the partner, and the unit stays queued, unread. A
// distribution of more than 4096 bytes sent without a CHECK puts the first
// CHECK before the control MU.
TEST_F(send_dist_test, control_mu_met_by_the_partners_error_stays_queued) {
    queue({"--agent", write_file("agent", pattern(5000, 23))});
    ASSERT_TRUE(start_partner({"serve:error"}));
    open_conversation();
    ASSERT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT);
    const uint8_t prmu[10] = {0x00, 0x0A, 0x15, 0x7E, 0x06, 0x03, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(tu_cmuq_write(t, 0, 0, t->table_sema, 0, sizeof prmu, prmu, TC_NO_ENTRY), TC_STEP_DONE);
    EXPECT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_PARTNER_ERROR);
    EXPECT_EQ(ws->conv.tcp.conv_state, CONV_RECEIVE);
    tu_dealloc_exit(&ws->conv);
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(record_of("ctl CHECK").size(), 1u);
    EXPECT_TRUE(record_of("unit ").empty());
    EXPECT_EQ(take_unread_cmu(), std::vector<uint8_t>(prmu, prmu + sizeof prmu));
}

}  // namespace

namespace {

struct sent_again_test : send_dist_test {
    // Queues a distribution and sends it whole: MU_ID 1, TRANSFER PENDING.
    uint16_t send_first(const std::vector<uint8_t>& server) {
        const uint16_t id = queue({"--server", write_file("server", server)});
        EXPECT_TRUE(start_partner({"serve"}));
        open_conversation();
        EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT);
        end_conversation();
        EXPECT_TRUE(partner_done()) << partner->output();
        t->conv_control_state = 1;
        return id;
    }
    void set_state(MUID_STATE s) {
        int32_t index = TC_NO_ENTRY;
        tu_muid_find(t, 0, 0, t->table_sema, 1, &index);
        tc_muid_entry image{};
        image.state = state(s);
        ASSERT_EQ(tu_muid_lock(t, 0, 0, t->table_sema, 1, 1), 0);
        tu_muid_update(t, 0, 0, t->table_sema, 1, index, MUID_UPD_STATE, &image);
        tu_muid_unlock(t, 0, 0, t->table_sema, 1);
    }
    // The partner holds the first `bytes` of the server object: the stored
    // block's restart point says so.
    void hold_server_bytes(uint16_t id, uint32_t bytes) {
        std::vector<uint8_t> block(TC_SL_ENTRY_BUFFER_SIZE);
        uint32_t len = static_cast<uint32_t>(block.size());
        uint8_t key[8];
        ASSERT_EQ(co_getelt_secq(t, t->seq_queue, block.data(), &len, id, key), 0);
        ds_control_block* cb = ds_cb(block.data());
        cb->restart_structure = DS_STRUCT_SERVER;
        cb->restart_bytes = bytes;
        ASSERT_EQ(co_update_secq(t, t->seq_queue, block.data(), len, id), 0);
    }
};

// A MU_ID in TRANSFER PENDING made ready for a resend goes again as a DTMU
// of the same instance (40641); a suspended one with a restart point goes
// on as a DCMU of the next instance from the byte after those the partner
// holds.
TEST_F(sent_again_test, resend_and_resume) {
    const std::vector<uint8_t> server = pattern(100000, 12);
    const uint16_t id = send_first(server);
    tu_tx_resend(t, 0, t->table_sema, tx_of(id));
    ASSERT_TRUE(start_partner({"serve"}));
    open_conversation();
    EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT);
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(logged(TS_MSG_RESEND), 1u);
    EXPECT_EQ(log_count("MU_ID 1 on connection CONN0 is sent again from the start."), 1u);
    EXPECT_EQ(record_of("dmu ").size(), 1u);
    EXPECT_EQ(record_of("dmu ")[0].rfind("dmu 1 1570 1 1 ", 0), 0u) << record_of("dmu ")[0];
    EXPECT_TRUE(read_bytes(objects() + "/dmu-1.server") == server);

    hold_server_bytes(id, 40000);
    t->conv_control_state = 1;
    set_state(MUID_STATE::SUSPENDED);
    ASSERT_EQ(tx(tx_of(id))->ready_state, static_cast<uint16_t>(TX_READY_STATE::RESUME));
    ASSERT_TRUE(start_partner({"serve"}));
    open_conversation();
    EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT);
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    ASSERT_EQ(record_of("dmu ").size(), 1u);
    EXPECT_EQ(record_of("dmu ")[0].rfind("dmu 1 157b 1 2 ", 0), 0u) << record_of("dmu ")[0];
    EXPECT_TRUE(read_bytes(objects() + "/dmu-1.server") == std::vector<uint8_t>(server.begin() + 40000, server.end()));
    EXPECT_EQ(state_of(1), state(MUID_STATE::TRANSFER_PENDING));
    EXPECT_EQ(muid(1).instance, 2);
    expect_consistent();
}

// A resume inside a server object that is gone cannot build its first
// piece: nothing goes to the partner, no error is signalled, the MU_ID of
// the new instance ends and the SEMU carries the report code.
TEST_F(sent_again_test, resume_whose_server_object_is_gone) {
    const uint16_t id = send_first(pattern(50000, 22));
    hold_server_bytes(id, 20000);
    lose_object_file(stored_cb(id).server_ufid);
    set_state(MUID_STATE::SUSPENDED);
    ASSERT_TRUE(start_partner({"serve"}));
    open_conversation();
    EXPECT_EQ(ts_send_dist(ws, TC_START), TC_DMU_ENDED);
    EXPECT_EQ(logged(TS_MSG_SERVER_RESTART), 1u);
    EXPECT_EQ(state_of(1), state(MUID_STATE::TERMINATION_PENDING));
    EXPECT_EQ(muid(1).instance, 2);
    EXPECT_EQ(muid(1).sense_code, TS_SENSE_SERVER_UNAVAILABLE);
    EXPECT_EQ(tx(tx_of(id))->taken, 0);
    send_queued_cmu();
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_TRUE(record_of("dmu ").empty());
    EXPECT_TRUE(record_of("ctl ERROR").empty());
    EXPECT_EQ(record_of("unit "), std::vector<std::string>{"unit " + semu_hex(TS_SENSE_SERVER_UNAVAILABLE, 1, 2)});
    expect_consistent_but_lost(1);
}

// A resend is only ever of a MU_ID's first instance: anything else means
// the registry and the list disagree, and the task ends.
TEST_F(sent_again_test, resend_of_a_later_instance_is_fatal) {
    const uint16_t id = send_first(pattern(10, 13));
    int32_t index = TC_NO_ENTRY;
    tu_muid_find(t, 0, 0, t->table_sema, 1, &index);
    tc_muid_entry image{};
    image.instance = 2;
    tu_muid_update(t, 0, 0, t->table_sema, 1, index, MUID_UPD_INSTANCE, &image);
    tu_tx_resend(t, 0, t->table_sema, tx_of(id));
    EXPECT_EXIT((void)ts_send_dist(ws, TC_START), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(logged(TC_MSG_FATAL), 1u);
}

// The partner answers a CHECK with something a receiver may not send at
// that point: the layer gives the conversation up, the MU_ID remembers it,
// and nothing is read beyond what arrived.
TEST_F(send_dist_test, partner_answers_out_of_turn) {
    struct answer_case {
        const char* name;
        const char* hex;
    };
    const answer_case cases[] = {
        {"REVERSE", "80000005"},
        {"a control word that is none", "80000063"},
        {"a completion report instead of OK", "000b157a0301030603000000"},
        {"a cut unit", "0100"},
    };
    int32_t mu_id = 0;
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        const uint16_t id = queue({"--server", write_file("server", pattern(100000, 14))});
        ASSERT_TRUE(start_partner({std::string("serve:check=") + c.hex, "close"}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));
        EXPECT_EQ(ts_send_dist(ws, TC_START), TC_CONV_FAILED);
        ASSERT_TRUE(partner_done()) << partner->output();
        EXPECT_EQ(muid(mu_id).conv_failed, 1);
        EXPECT_EQ(tx(tx_of(id))->taken, 0);
        EXPECT_EQ(t->conv_allocated, 0);
    }
    expect_consistent();
}

}  // namespace

namespace {

// A protocol error met while sending (the LU 6.2 form of the conversation
// gives it): the connection is held at type 2, the MU_ID ends, and no SEMU
// is queued; nothing is asked of the error action.
TEST_F(send_dist_test, protocol_error_holds_the_connection) {
    const uint16_t id = queue({});
    set_conversations(1);
    ASSERT_EQ(ts_get_work_dist(ws), TC_WORK_NEW);
    ASSERT_EQ(ts_mu_id_reg(t, TC_REG_ASSIGN), TC_REGISTRY_DONE);
    const int32_t mu_id = t->mu_id;
    EXPECT_EQ(ts_dmu_prot_err(ws, TC_DMU_PROTOCOL_ERROR), TC_PROTOCOL_ERROR);
    tu_muid_unlock(t, 0, 0, t->table_sema, mu_id);
    EXPECT_EQ(tu_enquire_tx(t, 0, nullptr), static_cast<uint16_t>(TC_HOLD_TYPE::PROTOCOL_TROUBLE));
    EXPECT_EQ(state_of(mu_id), state(MUID_STATE::TERMINATION_PENDING));
    EXPECT_EQ(tx(tx_of(id))->taken, 0);
    EXPECT_EQ(t->tx_index, TC_NO_ENTRY);
    EXPECT_EQ(t->cmuq_seg->pool.pool_used, 0);
    EXPECT_NE(log().find("DS_SEND_DMU_PROTOCOL_ERROR ended with an error: action 3, state 3, input 17"),
              std::string::npos)
        << log();
    expect_consistent();
}

}  // namespace

namespace {

// The partner's completion reports after a send: the test runs the receive
// turn as the receiving machine runs it (receive, parse, lock the MU_ID,
// hand the CRMU over), then the next send turn's control MUs.
struct report_back_test : send_dist_test {
    TC_EVENT receive_crmu() {
        EXPECT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
        EXPECT_EQ(ts_parse_cmu(ws), TC_GOT_CRMU);
        t->cur_sl_id = TC_NO_ELEMENT;
        t->sl_entry_len = 0;
        const int32_t mu_id = t->mu_id;
        EXPECT_EQ(tu_muid_lock(t, 0, 0, t->table_sema, mu_id, 0), 0);
        const TC_EVENT rc = ts_crmu_handler(ws, TC_START);
        tu_muid_unlock(t, 0, 0, t->table_sema, mu_id);
        EXPECT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_TURN_AROUND);
        return rc;
    }
    std::vector<uint16_t> ids(co_secq_handle q) {
        uint16_t list[64];
        uint32_t count = 0;
        EXPECT_EQ(co_list_secq(t, q, list, 64, &count), 0);
        return {list, list + count};
    }
    bool object_exists(const fs_ufid& u) { return db_ufid_test_use(t, &u, 0, 0) == FS_UFID_EXISTS; }
};

// "Completed": the distribution is discarded (its transmission entry, its
// control block and its objects) and the PRMU goes at the next send turn.
TEST_F(report_back_test, completed_discards_the_distribution_and_sends_the_prmu) {
    const uint16_t id = queue({"--agent", write_file("agent", pattern(700, 15)), "--server",
                               write_file("server", pattern(90000, 16))});
    const ds_control_block cb = stored_cb(id);
    ASSERT_TRUE(start_partner({"serve", "crmu:0x03:last", "ctl:REVERSE", "serve"}));
    open_conversation();
    ASSERT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT);
    EXPECT_EQ(receive_crmu(), TC_CRMU_DONE);
    send_queued_cmu();
    EXPECT_EQ(ts_send_cmu(ws, TC_SEND_CMUS), TC_CMU_QUEUE_EMPTY);
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();

    EXPECT_EQ(record_of("unit "), std::vector<std::string>{"unit 000a157e060300000001"});
    EXPECT_EQ(tx_of(id), TC_NO_ENTRY);
    EXPECT_TRUE(ids(t->seq_queue).empty());
    EXPECT_FALSE(object_exists(cb.agent_ufid));
    EXPECT_FALSE(object_exists(cb.server_ufid));
    EXPECT_EQ(muid(1).in_use, 0);   // purged: no entry left
    EXPECT_EQ(t->cmuq_seg->pool.pool_used, 0);
    expect_consistent();
}

// A distribution whose server object is gone ends TERMINATION PENDING; the
// partner's "terminated" then turns it into a report for its originator,
// handed to routing, and the PRMU follows the SEMU.
TEST_F(report_back_test, termination_reports_on_the_secure_list_with_its_routing_notice) {
    const uint16_t id = queue({"--report", "--server", write_file("server", pattern(1000, 17))});
    lose_object_file(stored_cb(id).server_ufid);
    ASSERT_TRUE(start_partner({"serve", "crmu:0x05:last", "ctl:REVERSE", "serve"}));
    open_conversation();
    ASSERT_EQ(ts_send_dist(ws, TC_START), TC_DMU_ENDED);
    send_queued_cmu();   // the SEMU
    EXPECT_EQ(receive_crmu(), TC_CRMU_DONE);
    send_queued_cmu();   // the PRMU
    end_conversation();
    ASSERT_TRUE(partner_done()) << partner->output();

    EXPECT_EQ(record_of("unit "),
              (std::vector<std::string>{"unit " + semu_hex(TS_SENSE_SERVER_UNAVAILABLE, 1, 1),
                                        "unit 000a157e060300000001"}));
    EXPECT_EQ(tx_of(id), TC_NO_ENTRY);
    const std::vector<uint16_t> entries = ids(t->seq_queue);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0], id);
    const ds_control_block report = stored_cb(entries[0]);
    EXPECT_EQ(report.entry_type, static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT));
    // The routing notice names the report entry.
    const std::vector<uint16_t> notices = ids(t->rtq_queue);
    ASSERT_EQ(notices.size(), 1u);
    std::vector<uint8_t> notice(64);
    uint32_t len = static_cast<uint32_t>(notice.size());
    uint8_t key[8];
    ASSERT_EQ(co_getelt_secq(t, t->rtq_queue, notice.data(), &len, notices[0], key), 0);
    ASSERT_EQ(len, 12u);
    EXPECT_EQ(notice[0] | notice[1] << 8, entries[0]);
    EXPECT_EQ(muid(1).in_use, 0);
    expect_consistent();
}

}  // namespace

namespace {

// A unit from the partner that does not parse is refused as a whole: the
// distribution it might have named stays as it was, waiting for a report.
TEST_F(report_back_test, units_that_do_not_parse_change_nothing) {
    struct unit_case {
        const char* name;
        const char* hex;
    };
    const unit_case cases[] = {
        {"a subfield longer than its unit", "0009157a0301030603"},
        {"an ID the send side never receives", "00061599ffff"},
        {"a MU_ID without its instance", "000d157a030103060300000001"},
        {"a completion report without indicator flags", "0008157a04040000"},
    };
    int32_t mu_id = 0;
    for (const unit_case& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        const uint16_t id = queue({"--server", write_file("server", pattern(3000, 18))});
        ASSERT_TRUE(start_partner({"serve", std::string("raw:") + c.hex, "wait-close"}));
        open_conversation();
        set_conversations(static_cast<uint16_t>(mu_id));
        t->conv_control_state = 1;
        ASSERT_EQ(ts_send_dist(ws, TC_START), TC_DMU_SENT);
        ASSERT_EQ(tu_rcv_buf_mgr(&ws->conv, TC_RECEIVE), TC_CONV_OK);
        EXPECT_EQ(ts_parse_cmu(ws), TC_PARSE_ERROR);
        EXPECT_EQ(tu_dealloc_conv(&ws->conv, TC_END_ABEND), TC_CONV_OK);
        // An abnormal end may reach the partner as a reset: only its end counts.
        partner->wait(30000);
        EXPECT_EQ(record_of("dmu ").size(), 1u);
        EXPECT_EQ(state_of(mu_id), state(MUID_STATE::TRANSFER_PENDING));
        EXPECT_EQ(tx(tx_of(id))->taken, 0);
        EXPECT_EQ(stored_cb(id).entry_mu_id, mu_id);
    }
    EXPECT_EQ(t->cmuq_seg->pool.pool_used, 0);
    expect_consistent();
}

}  // namespace
