// The distribution reception machine on a real node (registry, secure list,
// parser, condition reports) with the conversation's records, the object
// writers and the exception machines scripted: which pieces reach which
// writer with which bytes, what lands on the secure list and in the MU_ID
// entry, which exception machine each failure reaches with what report, and
// what the machine answers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrexp.h"
#include "tc/receive/moxtrobj.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/tests/support/golden_units.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"
#include "tc/receive/tr_handlers.h"

namespace {

using namespace rcv_feed;

// ---------------------------------------------------------------- the script

struct script {
    std::vector<bytes> records;            // the unit's records after the first
    size_t next = 0;
    TC_EVENT end = TC_TURN_AROUND;         // what a receive past the records gives
    uint32_t end_sense = 0;                // sense the layer sets with TC_CONV_FAILED
    std::function<void(size_t)> before;    // runs before record i is delivered
    std::map<std::string, TC_EVENT> answers;   // call -> result, else the routine's success
    std::vector<std::string> calls;        // "name input" in order
    size_t receives = 0;
    bytes agent, server;                   // object data as the writers took them
};
script g;

void put(tr_tws* ws, const bytes& r) {
    std::memcpy(tr_common(ws)->data_buffer, r.data(), r.size());
    tr_common(ws)->data_length = static_cast<uint16_t>(r.size());
}

TC_EVENT called(const std::string& name, TC_EVENT input, TC_EVENT success) {
    g.calls.push_back(name + " " + std::to_string(input));
    const auto a = g.answers.find(name);
    return a == g.answers.end() ? success : a->second;
}

bytes data_from(tr_tws* ws, size_t offset) {
    const tws* t = tr_common(ws);
    return offset < t->data_length ? bytes(t->data_buffer + offset, t->data_buffer + t->data_length) : bytes{};
}

}  // namespace

// The conversation layer: one scripted record per receive.
TC_EVENT tu_rcv_buf_mgr(tr_tws* ws, TC_EVENT input) {
    EXPECT_EQ(input, TC_RECEIVE);
    ++g.receives;
    if (g.before) g.before(g.next);
    if (g.next >= g.records.size()) {
        tr_common(ws)->data_length = 0;
        if (g.end == TC_CONV_FAILED) tr_common(ws)->sense_code = g.end_sense;
        return g.end;
    }
    put(ws, g.records[g.next++]);
    return TC_CONV_OK;
}

// The object writers: they keep what they were given.
TC_EVENT tr_agt_obj_start(tr_tws* ws) {
    const TC_EVENT rc = called("agt_start", 0, TC_OBJECT_OK);
    if (rc == TC_OBJECT_OK) g.agent = join(g.agent, data_from(ws, 4));
    return rc;
}
TC_EVENT tr_agt_obj_write(tr_tws* ws) {
    const TC_EVENT rc = called("agt_write", 0, TC_OBJECT_OK);
    if (rc == TC_OBJECT_OK) g.agent = join(g.agent, data_from(ws, 2));
    return rc;
}
TC_EVENT tr_agt_obj_end(tr_tws*) { return called("agt_end", 0, TC_OBJECT_OK); }
TC_EVENT tr_svr_obj_start(tr_tws* ws) {
    const TC_EVENT rc = called("svr_start", 0, TC_OBJECT_OK);
    if (rc == TC_OBJECT_OK) g.server = join(g.server, data_from(ws, 4));
    return rc;
}
TC_EVENT tr_svr_obj_write(tr_tws* ws, uint16_t offset) {
    const TC_EVENT rc = called("svr_write", offset, TC_OBJECT_OK);
    if (rc == TC_OBJECT_OK) g.server = join(g.server, data_from(ws, offset));
    return rc;
}
TC_EVENT tr_svr_obj_end(tr_tws*) { return called("svr_end", 0, TC_OBJECT_OK); }
TC_EVENT tr_enq_sched(tr_tws*, TC_EVENT input) { return called("enq_sched", input, TC_RCV_CRMU_QUEUED); }

// The exception machines, each answering as it does when all goes well.
TC_EVENT tr_discard_dist(tr_tws*, TC_EVENT input) { return called("discard_dist", input, TC_DISCARDED); }
TC_EVENT tr_susp_dist(tr_tws*, TC_EVENT input) { return called("susp_dist", input, TC_RCV_SUSPENDED); }
TC_EVENT tr_send_err(tr_tws*, TC_EVENT input) { return called("send_err", input, TC_RCV_ERROR_SENT); }
TC_EVENT tr_send_err_crmu(tr_tws*, TC_EVENT input) { return called("send_err_crmu", input, input); }
TC_EVENT tr_send_err_remu(tr_tws*, TC_EVENT input) { return called("send_err_remu", input, input); }
TC_EVENT tr_err_sptm_remu(tr_tws*, TC_EVENT input) { return called("err_sptm_remu", input, TC_RCV_REMU_QUEUED); }
TC_EVENT tr_remu_sp_tm(tr_tws*, TC_EVENT input) { return called("remu_sp_tm", input, TC_RCV_SUSP_TERM_DONE); }
// An MU_ID found IN TRANSIT under the lock is left as it is here, so that
// the machine's answer to that state shows; every other state passes.
TC_EVENT tr_recover_dist(tr_tws*, TC_EVENT state) {
    return state == TC_REG_IN_TRANSIT ? called("recover_dist", 0, state) : state;
}
TC_EVENT tr_susp_term(tr_tws*, TC_EVENT input) {
    return called("susp_term", input, input == TC_RCV_TERMINATE ? TC_RCV_TERMINATED : TC_PROGRAM_ERROR_RECEIVED);
}

namespace {

constexpr uint16_t kRcv = 1;

// A DTMU prefix: hop count 2, the MU_ID, instance 1.
bytes dtmu_prefix(uint32_t mu_id) {
    return gds(0x1570, join(lt(0x01, hex("0002")), lt(0x03, be32(mu_id)), lt(0x06, hex("0001"))));
}

// A DTMU command naming `server` (none when empty).
bytes dtmu_command(const bytes& server) {
    return gds(0x1571, join(lt(0x04, ebcdic("ORIGAGT")), server.empty() ? bytes{} : lt(0x05, server),
                            name_pair(0x06, "NETA", "NODEA"), lt(0x08, join(hex("0000002A"), kPlusTime))));
}

// A DTMU for this node's own server (X'24F0F0F0') with MU_ID `mu_id`, an
// agent object of 300 bytes and a server object of `server_size` bytes.
unit dtmu_local(uint32_t mu_id, size_t server_size) {
    return {
        dtmu_prefix(mu_id),
        dtmu_command(hex("24F0F0F0")),
        gds(0x1572, join(name_pair(0x01, "NETB", "NODEB"), name_pair(0x02, "G1", "U1"),
                         name_pair(0x01, "NETC", "NODEC"))),
        gds(0x1573, pattern(300, 0x11)),
        gds(0x1574, pattern(server_size, 0x22)),
        gds(0x157F, {}),
    };
}

// Many segments: the header's command in three, its destinations in two,
// the agent object in three, the server object in pieces of 8000 bytes.
cutter many() {
    return [](size_t, const bytes& g) -> std::vector<size_t> {
        const size_t n = g.size() - 4;
        switch (id_of(g)) {
            case 0x1571: return {n / 3, n / 3, n - 2 * (n / 3)};
            case 0x1572: return {n / 2, n - n / 2};
            case 0x1573: return {100, 100, n - 200};
            case 0x1574: {
                std::vector<size_t> out;
                for (size_t left = n; left > 0; left -= std::min<size_t>(left, 8000))
                    out.push_back(std::min<size_t>(left, 8000));
                return out;
            }
            default: return {};
        }
    };
}

bytes window_stamp() {
    const int16_t f[10] = {2024, 2, 29, 23, 59, 59, 99, 0, 0, 0};
    bytes out(20);
    std::memcpy(out.data(), f, sizeof f);
    return out;
}

struct receive_dmu_test : rcv_parse_fixture {
    tws* t() { return common; }

    void SetUp() override {
        rcv_parse_fixture::SetUp();
        g = script{};
    }
    void reset_registry(int32_t next = 1) {
        const bytes when = window_stamp();
        tu_muid_reset(t(), kConn, kRcv, t()->table_sema, next, when.data());
    }
    // The first record through the preparser, as the receiving machine
    // leaves it, then the machine with the others scripted. `meanwhile`
    // runs between the two, where the receiving machine waits for the
    // MU_ID's lock while another task of the connection works on it.
    TC_EVENT run(const std::vector<bytes>& recs, const std::function<void()>& meanwhile = {}) {
        put(ws, recs.at(0));
        EXPECT_EQ(tr_preparser(ws), TC_RCV_GOT_DMU);
        if (meanwhile) meanwhile();
        g.records.assign(recs.begin() + 1, recs.end());
        return tr_receive_dmu(ws, TC_RCV_DMU_START);
    }
    tc_muid_entry entry(int32_t mu_id) {
        int32_t index = -1;
        tu_muid_find(t(), kConn, kRcv, t()->table_sema, mu_id, &index);
        tc_muid_entry e{};
        tu_muid_inspect(t(), kConn, kRcv, t()->table_sema, mu_id, index, &e);
        return e;
    }
    void set_state(int32_t mu_id, MUID_STATE state) {
        int32_t index = -1;
        tu_muid_find(t(), kConn, kRcv, t()->table_sema, mu_id, &index);
        tc_muid_entry image{};
        image.state = static_cast<uint16_t>(state);
        tu_muid_update(t(), kConn, kRcv, t()->table_sema, mu_id, index, MUID_UPD_STATE, &image);
    }
    bytes stored(uint16_t id) {
        bytes buf(TC_SL_ENTRY_BUFFER_SIZE);
        uint16_t length = static_cast<uint16_t>(buf.size());
        uint8_t key[8];
        tu_sl_getelt(t(), t()->seq_queue, buf.data(), &length, id, key);
        buf.resize(length);
        return buf;
    }
    bytes current_block() { return bytes(t()->sl_entry_buf, t()->sl_entry_buf + t()->sl_entry_len); }
    // A block without its restart point, which the parser moves on at the
    // suffix after the block was stored.
    static bytes without_restart(bytes b) {
        const size_t at = offsetof(ds_control_block, restart_structure);
        for (size_t i = at; i < offsetof(ds_control_block, agent_ufid) && i < b.size(); ++i) b[i] = 0;
        return b;
    }
    bytes snacr() { return bytes(t()->snacr_buf, t()->snacr_buf + t()->snacr_len); }
    // How many entries of the registry hold `mu_id`.
    int entries_of(int32_t mu_id) {
        int n = 0;
        for (int32_t i = t()->muid_seg->registry[kConn][kRcv].first; i >= 0;) {
            const tc_muid_entry* e = tc_muid_entry_at(t()->muid_seg, i);
            n += e->mu_id == mu_id;
            i = e->next;
        }
        return n;
    }
    uint32_t report_code() {
        const bytes r = snacr();
        return r.size() >= 10 ? uint32_t(r[6]) << 24 | uint32_t(r[7]) << 16 | uint32_t(r[8]) << 8 | r[9] : 0;
    }
};

std::string calls() {
    std::string s;
    for (const std::string& c : g.calls) s += c + "; ";
    return s;
}

// The object calls of a unit, folded: writes of one object counted once.
std::vector<std::string> object_calls() {
    std::vector<std::string> out;
    for (const std::string& c : g.calls)
        if (out.empty() || out.back() != c) out.push_back(c);
    return out;
}

TEST_F(receive_dmu_test, a_dtmu_in_many_segments_goes_through_to_the_hand_over_with_its_entry_linked_to_its_mu_id) {
    reset_registry();
    const unit u = dtmu_local(7, 40000);
    const std::vector<bytes> recs = records(u, many());
    ASSERT_GT(recs.size(), 12u);
    const size_t from = log_size();
    EXPECT_EQ(run(recs), TC_RCV_MU_DONE) << calls();

    // Every piece reached its writer, in order, byte for byte.
    EXPECT_EQ(object_calls(), (std::vector<std::string>{"agt_start 0", "agt_write 0", "agt_end 0", "svr_start 0",
                                                        "svr_write 2", "svr_end 0", "enq_sched 1061"}));
    EXPECT_EQ(g.agent, pattern(300, 0x11));
    EXPECT_EQ(g.server, pattern(40000, 0x22));
    // A unit of n records takes n - 1 receives.
    EXPECT_EQ(g.receives, recs.size() - 1);

    // One secure-list entry: the control block as parsed, carrying its
    // MU_ID entry's record id; the MU_ID entry names it, IN TRANSIT.
    const tc_muid_entry e = entry(7);
    EXPECT_EQ(e.state, static_cast<uint16_t>(MUID_STATE::IN_TRANSIT));
    EXPECT_EQ(e.instance, 1);
    ASSERT_NE(t()->cur_sl_id, TC_NO_ELEMENT);
    EXPECT_EQ(e.sl_entry_id, t()->cur_sl_id);
    EXPECT_EQ(0, std::memcmp(e.sl_entry_key, t()->cur_sl_key, 8));
    const bytes block = stored(t()->cur_sl_id);
    const auto* cb = reinterpret_cast<const ds_control_block*>(block.data());
    EXPECT_EQ(cb->muid_record_id, e.record_id);
    EXPECT_NE(e.record_id, TC_NO_ELEMENT);
    EXPECT_EQ(cb->entry_mu_id, 7);
    EXPECT_EQ(cb->hop_count, 2);
    EXPECT_EQ(cb->sequence_number, 42);
    EXPECT_EQ(std::string(cb->origin_names.rgn, 4), "NETA");
    EXPECT_EQ(block.size(), 944u + 2 * 32u);
    EXPECT_TRUE(logged_since(from, 40468)) << log_since(from);
    EXPECT_EQ(t()->ctl->shutdown_flag, 0);
}

TEST_F(receive_dmu_test, a_drmu_is_added_once_its_report_is_parsed_and_handed_over) {
    reset_registry();
    const unit u = drmu_full();
    EXPECT_EQ(run(records(u, whole())), TC_RCV_MU_DONE) << calls();
    EXPECT_EQ(calls(), "enq_sched 1061; ");
    const tc_muid_entry e = entry(9);
    EXPECT_EQ(e.sl_entry_id, t()->cur_sl_id);
    const bytes block = stored(t()->cur_sl_id);
    EXPECT_EQ(without_restart(block), without_restart(current_block()));
    EXPECT_EQ(reinterpret_cast<const ds_control_block*>(block.data())->muid_record_id, e.record_id);
}

TEST_F(receive_dmu_test, a_dcmu_continues_the_suspended_distribution_on_its_stored_entry) {
    reset_registry();
    // The distribution first arrives until its agent object, then the
    // partner ends; the exception machine suspends it.
    unit first = dtmu_local(7, 10);
    first.resize(3);
    g.end = TC_PARTNER_DEALLOC;
    EXPECT_EQ(run(records(first, whole())), TC_CONV_FAILED) << calls();
    EXPECT_EQ(calls(), "remu_sp_tm 1; ");
    EXPECT_EQ(report_code(), 0x100F0001u);
    const uint16_t id = t()->cur_sl_id;
    uint8_t key[8];
    std::memcpy(key, t()->cur_sl_key, 8);
    const bytes block = stored(id);
    set_state(7, MUID_STATE::SUSPENDED);

    // The restart: instance 2 at byte 101.
    g = script{};
    std::memset(t()->sl_entry_buf, 0, TC_SL_ENTRY_BUFFER_SIZE);
    t()->cur_sl_id = TC_NO_ELEMENT;
    EXPECT_EQ(run(records(dcmu_restart(), whole())), TC_RCV_MU_DONE) << calls();
    EXPECT_EQ(calls(), "agt_start 0; agt_end 0; svr_start 0; svr_end 0; enq_sched 1061; ");
    EXPECT_EQ(t()->cur_sl_id, id);
    EXPECT_EQ(0, std::memcmp(t()->cur_sl_key, key, 8));
    EXPECT_EQ(without_restart(current_block()), without_restart(block));
    EXPECT_EQ(ws->tr.restart_position, 101u);
    const tc_muid_entry e = entry(7);
    EXPECT_EQ(e.state, static_cast<uint16_t>(MUID_STATE::IN_TRANSIT));
    EXPECT_EQ(e.instance, 2);
    EXPECT_EQ(e.sl_entry_id, id);
}

TEST_F(receive_dmu_test, units_are_refused_before_the_mu_id_check_while_ending_and_while_the_registry_is_unset) {
    // The registry was never reset: a REMU with 0x085D0005, nothing added.
    size_t from = log_size();
    EXPECT_EQ(run(records(dtmu_local(7, 10), whole())), TC_RCV_REPORT_QUEUED);
    EXPECT_EQ(calls(), "send_err_remu 1041; ");
    EXPECT_EQ(snacr(), gds(0x1532, hex("067D 085D0005")));
    EXPECT_TRUE(logged_since(from, 40536)) << log_since(from);
    EXPECT_EQ(entry(7).state, static_cast<uint16_t>(MUID_STATE::NOT_ASSIGNED));
    EXPECT_EQ(g.receives, 0u);

    // Ending as well: refused, but nothing goes into a registry whose first
    // reset would drop it without giving its entry back to the pool.
    ws->tr.terminate_sent = 1;
    g = script{};
    EXPECT_EQ(run(records(dtmu_local(7, 10), whole())), TC_PARTNER_ENDS);
    EXPECT_EQ(calls(), "send_err 1; ");
    EXPECT_EQ(entry(7).state, static_cast<uint16_t>(MUID_STATE::NOT_ASSIGNED));
    EXPECT_EQ(t()->muid_seg->pool.pool_used, 0);

    reset_registry();
    const struct {
        const char* name;
        unit u;
        int32_t mu_id;
        MUID_STATE after;
        TC_EVENT send_err;
        TC_EVENT result;
    } cases[] = {
        {"DTMU, MU_ID never received: registered TERMINATED", dtmu_local(50, 10), 50, MUID_STATE::TERMINATED,
         TC_RCV_ERROR_SENT, TC_PARTNER_ENDS},
        {"DTMU without MU_ID: no registry access", dtmu_minimal(), 0, MUID_STATE::INVALID, TC_RCV_ERROR_SENT,
         TC_PARTNER_ENDS},
        {"DCMU: registry unchanged", dcmu_no_position(), 7, MUID_STATE::NOT_ASSIGNED, TC_RCV_ERROR_SENT,
         TC_PARTNER_ENDS},
        {"the Send_Error fails", dtmu_local(51, 10), 51, MUID_STATE::TERMINATED, TC_CONV_FAILED, TC_CONV_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = script{};
        g.answers["send_err"] = c.send_err;
        from = log_size();
        t()->muid_index = -1;
        EXPECT_EQ(run(records(c.u, whole())), c.result);
        EXPECT_EQ(calls(), "send_err 1; ");
        EXPECT_EQ(t()->sense_code, 0x10180004u);
        EXPECT_EQ(t()->snacr_len, 0);
        EXPECT_TRUE(logged_since(from, 40535)) << log_since(from);
        EXPECT_EQ(g.receives, 0u);
        if (c.mu_id == 0) continue;
        const tc_muid_entry e = entry(c.mu_id);
        EXPECT_EQ(e.state, static_cast<uint16_t>(c.after));
        if (c.after == MUID_STATE::TERMINATED) {
            int32_t index = -1;
            tu_muid_find(t(), kConn, kRcv, t()->table_sema, c.mu_id, &index);
            EXPECT_EQ(t()->muid_index, index);
        }
    }
}

TEST_F(receive_dmu_test, units_refused_while_ending_never_fill_the_node_mu_id_pool) {
    // The small node's pool holds 64 entries; MU_IDs refused above the
    // window keep an eighth of them free.
    reset_registry();
    ws->tr.terminate_sent = 1;
    size_t registered = 0;
    for (uint32_t m = 0; m < 64; ++m) {
        g = script{};
        const int32_t mu_id = static_cast<int32_t>(100000 + m * 7);
        EXPECT_EQ(run(records(dtmu_local(static_cast<uint32_t>(mu_id), 10), whole())), TC_PARTNER_ENDS);
        if (entry(mu_id).state == static_cast<uint16_t>(MUID_STATE::TERMINATED)) ++registered;
    }
    EXPECT_EQ(registered, 64u - 8u);
    EXPECT_EQ(t()->ctl->shutdown_flag, 0);
    // Inside the window a refused MU_ID is still registered.
    g = script{};
    EXPECT_EQ(run(records(dtmu_local(3, 10), whole())), TC_PARTNER_ENDS);
    EXPECT_EQ(entry(3).state, static_cast<uint16_t>(MUID_STATE::TERMINATED));
}

TEST_F(receive_dmu_test, each_answer_of_the_mu_id_check_reaches_its_exception_machine_and_result) {
    reset_registry();
    // MU_IDs in their states: 2 IN TRANSIT, 3 SUSPENDED, 4 COMPLETED,
    // 5 TERMINATED.
    for (int32_t m = 2; m <= 5; ++m) {
        int32_t index = -1;
        tu_muid_receive(t(), kConn, kRcv, t()->table_sema, m, 1, &index);
    }
    set_state(3, MUID_STATE::SUSPENDED);
    set_state(4, MUID_STATE::COMPLETED);
    set_state(5, MUID_STATE::TERMINATED);
    auto dcmu = [](int32_t mu_id, int16_t instance) {
        unit u = dcmu_no_position();
        u[0] = gds(0x157B, join(lt(0x03, be32(static_cast<uint32_t>(mu_id))),
                                lt(0x06, bytes{0, static_cast<uint8_t>(instance)})));
        return u;
    };
    const struct {
        const char* name;
        unit u;
        TC_EVENT result;
        std::string calls;
        uint32_t code;   // report code, or the sense code with no report
        uint32_t msg;
    } cases[] = {
        {"IN TRANSIT", dtmu_local(2, 10), TC_RCV_ABEND, "recover_dist 0; ", 0, 0},
        {"SUSPENDED for a DTMU", dtmu_local(3, 10), TC_RCV_MU_ID_STATE_ERROR, "send_err_remu 55; ", 0x10180002, 40555},
        {"COMPLETED", dtmu_local(4, 10), TC_RCV_REPORT_QUEUED, "send_err_crmu 60; ", 0x10180002, 40557},
        {"TERMINATED", dtmu_local(5, 10), TC_RCV_REPORT_QUEUED, "send_err_remu 64; ", 0x10180001, 40556},
        {"above the window", dtmu_local(1000, 10), TC_RCV_REPORT_QUEUED, "send_err_remu 1041; ", 0x085D0002, 40559},
        {"MU_ID 0", dtmu_minimal(), TC_RCV_REPORT_QUEUED, "send_err_remu 58; ", 0x10030000, 40616},
        {"DCMU, instance not newer", dcmu(3, 1), TC_RCV_REPORT_QUEUED, "send_err 1; ", 0, 40554},
        {"DCMU, NOT RECEIVED", dcmu(9, 1), TC_RCV_MU_ID_STATE_ERROR, "send_err_remu 55; ", 0x10180002, 40555},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = script{};
        t()->sense_code = 0;
        t()->snacr_len = 0;
        const size_t from = log_size();
        EXPECT_EQ(run(records(c.u, whole())), c.result);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(t()->snacr_len ? report_code() : t()->sense_code, c.code);
        if (c.msg) {
            EXPECT_TRUE(logged_since(from, c.msg)) << log_since(from);
        }
        EXPECT_EQ(g.receives, 0u);
    }
}

TEST_F(receive_dmu_test, the_mu_id_is_judged_by_its_entry_as_it_stands_once_the_unit_holds_its_lock) {
    // MU_IDs 1 to 3 arrived (N = 4); 2 and 3 COMPLETED.
    reset_registry();
    const auto receive = [&](int32_t m) {
        int32_t index = -1;
        tu_muid_receive(t(), kConn, kRcv, t()->table_sema, m, 1, &index);
        return index;
    };
    for (int32_t m = 1; m <= 3; ++m) receive(m);
    set_state(2, MUID_STATE::COMPLETED);
    set_state(3, MUID_STATE::COMPLETED);
    // What another task of the connection does with the MU_ID after the
    // preparser looked its entry up and before this unit got the lock.
    const auto completes = [&](int32_t m) {
        return [&, m] {
            receive(m);
            set_state(m, MUID_STATE::COMPLETED);
        };
    };
    const auto purges_and_reuses = [&](int32_t m, int32_t other) {
        return [&, m, other] {
            int32_t index = -1;
            tu_muid_find(t(), kConn, kRcv, t()->table_sema, m, &index);
            tu_muid_purge(t(), kConn, kRcv, t()->table_sema, 0, m, index);   // below N: the entry goes
            receive(other);                                                     // and takes its place
        };
    };
    const struct {
        const char* name;
        int32_t mu_id;
        std::function<void()> meanwhile;
        bool ending;
        TC_EVENT result;
        std::string calls;
        MUID_STATE after;
    } cases[] = {
        {"received and completed meanwhile", 20, completes(20), false, TC_RCV_REPORT_QUEUED, "send_err_crmu 60; ",
         MUID_STATE::COMPLETED},
        {"received and completed meanwhile, while ending", 21, completes(21), true, TC_PARTNER_ENDS, "send_err 1; ",
         MUID_STATE::COMPLETED},
        {"purged meanwhile, its entry taken by another MU_ID", 2, purges_and_reuses(2, 40), false, TC_RCV_REPORT_QUEUED,
         "send_err_remu 1041; ", MUID_STATE::PURGED},
        {"purged meanwhile, while ending", 3, purges_and_reuses(3, 41), true, TC_PARTNER_ENDS, "send_err 1; ",
         MUID_STATE::PURGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = script{};
        ws->tr.terminate_sent = c.ending ? 1 : 0;
        t()->sense_code = 0;
        t()->snacr_len = 0;
        EXPECT_EQ(run(records(dtmu_local(static_cast<uint32_t>(c.mu_id), 10), whole()), c.meanwhile), c.result);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(entry(c.mu_id).state, static_cast<uint16_t>(c.after));
        if (c.after == MUID_STATE::PURGED && !c.ending) {
            EXPECT_EQ(report_code(), 0x085D0001u);
        }
        EXPECT_EQ(entries_of(c.mu_id), c.after == MUID_STATE::PURGED ? 0 : 1);
    }
    EXPECT_EQ(t()->ctl->shutdown_flag, 0);
}

TEST_F(receive_dmu_test, failures_in_the_middle_of_a_unit_reach_their_exception_machine) {
    // dtmu_full names a server other than this node's.
    const unit elsewhere = dtmu_full();
    const unit local = dtmu_local(7, 20000);
    const struct {
        const char* name;
        const unit& u;
        size_t records_before_end;   // then the scripted end
        TC_EVENT end;
        std::map<std::string, TC_EVENT> answers;
        TC_EVENT result;
        std::string last_call;
        uint32_t code;
        uint32_t msg;
        bytes report = {};   // the whole report, when the case shows it
    } cases[] = {
        {"partner deallocates after the header", local, 6, TC_PARTNER_DEALLOC, {}, TC_CONV_FAILED, "remu_sp_tm 1",
         0x100F0001, 40466},
        {"conversation lost", local, 7, TC_CONV_FAILED, {}, TC_CONV_FAILED, "remu_sp_tm 1", 0x10086047, 0},
        {"partner error", local, 7, TC_PARTNER_ERROR, {}, TC_DMU_ENDED, "susp_term 7", 0, 0},
        {"send right back", local, 7, TC_TURN_AROUND, {}, TC_PROTOCOL_ERROR, "susp_term 1071", 0, 0},
        {"protocol error", local, 7, TC_PROTOCOL_ERROR, {}, TC_PROTOCOL_ERROR, "susp_term 1071", 0, 0},
        {"server named elsewhere", elsewhere, 99, TC_TURN_AROUND, {}, TC_RCV_REPORT_QUEUED, "err_sptm_remu 1",
         0x085B0001, 40552, gds(0x1532, join(hex("067D 085B0001 0A03"), ebcdic("SERVER01")))},
        {"agent write fails", local, 99, TC_TURN_AROUND, {{"agt_write", TC_OBJECT_FAILED}}, TC_RCV_REPORT_QUEUED,
         "err_sptm_remu 1", 0, 0},
        {"server refused", local, 99, TC_TURN_AROUND, {{"svr_write", TC_RCV_OBJECT_REFUSED}}, TC_RCV_REPORT_QUEUED,
         "err_sptm_remu 1", 0, 0},
        {"control-MU queue full at the hand-over", local, 99, TC_TURN_AROUND,
         {{"enq_sched", TC_RCV_CRMU_QUEUE_FULL}}, TC_RCV_ABEND, "enq_sched 1061", 0, 0},
        {"queue full while reporting", local, 99, TC_TURN_AROUND,
         {{"agt_write", TC_OBJECT_FAILED}, {"err_sptm_remu", TC_RCV_ABEND}}, TC_RCV_ABEND, "err_sptm_remu 1", 0, 0},
    };
    reset_registry();
    uint32_t mu_id = 7;   // a fresh MU_ID in the window each round: 7, 8, ...
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = script{};
        g.answers = c.answers;
        g.end = c.end;
        g.end_sense = 0x10086047;
        unit u = c.u;
        u[0] = dtmu_prefix(mu_id);
        std::vector<bytes> recs = records(u, many());
        if (c.records_before_end < recs.size()) recs.resize(c.records_before_end);
        const size_t from = log_size();
        EXPECT_EQ(run(recs), c.result) << calls();
        ASSERT_FALSE(g.calls.empty());
        EXPECT_EQ(g.calls.back(), c.last_call) << calls();
        if (c.code) {
            EXPECT_EQ(report_code(), c.code) << calls();
        }
        if (c.msg) {
            EXPECT_TRUE(logged_since(from, c.msg)) << log_since(from);
        }
        if (!c.report.empty()) {
            EXPECT_EQ(snacr(), c.report);
        }
        ++mu_id;
    }
    EXPECT_EQ(t()->ctl->shutdown_flag, 0);
}

TEST_F(receive_dmu_test, only_no_server_or_exactly_the_node_own_server_passes_the_server_check) {
    reset_registry();
    const struct {
        const char* name;
        bytes server;   // empty: none named (and no server object)
        bool accepted;
    } cases[] = {
        {"the node's own server", hex("24F0F0F0"), true},
        {"none named", {}, true},
        {"longer, beginning with the node's own", hex("24F0F0F0F1"), false},
        {"a prefix of the node's own", hex("24F0F0"), false},
        {"another of four bytes", hex("24F0F0F1"), false},
    };
    uint32_t mu_id = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = script{};
        unit u = dtmu_local(mu_id, 10);
        u[1] = dtmu_command(c.server);
        if (c.server.empty()) u.erase(u.begin() + 4);   // the server object
        const size_t from = log_size();
        const TC_EVENT rc = run(records(u, whole()));
        const tc_muid_entry e = entry(static_cast<int32_t>(mu_id));
        if (c.accepted) {
            EXPECT_EQ(rc, TC_RCV_MU_DONE) << calls();
            EXPECT_NE(e.sl_entry_id, TC_NO_ELEMENT);
        } else {
            EXPECT_EQ(rc, TC_RCV_REPORT_QUEUED);
            EXPECT_EQ(calls(), "err_sptm_remu 1; ");
            EXPECT_EQ(snacr(), gds(0x1532, join(hex("067D 085B0001"),
                                                bytes{static_cast<uint8_t>(c.server.size() + 2), 0x03}, c.server)));
            EXPECT_TRUE(logged_since(from, 40552)) << log_since(from);
            EXPECT_EQ(e.sl_entry_id, TC_NO_ELEMENT);
            EXPECT_EQ(t()->cur_sl_id, TC_NO_ELEMENT);
        }
        ++mu_id;
    }
}

TEST_F(receive_dmu_test, an_object_piece_that_fails_ends_its_object_step_before_the_next_writer_call) {
    reset_registry();
    const struct {
        const char* name;
        cutter cut;
        std::map<std::string, TC_EVENT> answers;
        std::string calls;
    } cases[] = {
        {"agent whole, its start fails", whole(), {{"agt_start", TC_OBJECT_FAILED}}, "agt_start 0; err_sptm_remu 1; "},
        {"agent whole, its end fails", whole(), {{"agt_end", TC_OBJECT_FAILED}},
         "agt_start 0; agt_end 0; err_sptm_remu 1; "},
        {"agent last piece, its write fails", split(3, 100), {{"agt_write", TC_OBJECT_FAILED}},
         "agt_start 0; agt_write 0; err_sptm_remu 1; "},
        {"server whole, refused at its start", whole(), {{"svr_start", TC_RCV_OBJECT_REFUSED}},
         "agt_start 0; agt_end 0; svr_start 0; err_sptm_remu 1; "},
        {"server last piece, its write fails", split(4, 5), {{"svr_write", TC_OBJECT_FAILED}},
         "agt_start 0; agt_end 0; svr_start 0; svr_write 2; err_sptm_remu 1; "},
    };
    uint32_t mu_id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = script{};
        g.answers = c.answers;
        EXPECT_EQ(run(records(dtmu_local(mu_id, 10), c.cut)), TC_RCV_REPORT_QUEUED);
        EXPECT_EQ(calls(), c.calls);
        ++mu_id;
    }
}

TEST_F(receive_dmu_test, a_stop_between_records_suspends_the_unit_and_a_quiesce_lets_it_finish) {
    const struct {
        const char* name;
        int16_t exit_flag;
        bool stop_request;
        TC_EVENT result;
        bool logged;
    } cases[] = {
        {"exit flag 2", 2, false, TC_RCV_ABEND, true},
        {"stop request", 0, true, TC_RCV_ABEND, false},
        {"exit flag 1: the unit ends", 1, false, TC_RCV_MU_DONE, false},
    };
    reset_registry();
    int32_t mu_id = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = script{};
        const std::vector<bytes> r = records(dtmu_local(static_cast<uint32_t>(mu_id), 20000), many());
        // The flag changes while the fifth record is on its way.
        g.before = [&](size_t i) {
            if (i != 4) return;
            tc_set_exit_flag(t()->ctl, c.exit_flag);
            if (c.stop_request) co_header(ws)->stop_request = 1;
        };
        const size_t from = log_size();
        EXPECT_EQ(run(r), c.result) << calls();
        EXPECT_EQ(logged_since(from, 40553), c.logged) << log_since(from);
        if (c.result == TC_RCV_ABEND) {
            EXPECT_EQ(g.calls.back(), "susp_term 7");
            EXPECT_EQ(g.next, 5u);   // nothing more was received
        }
        tc_set_exit_flag(t()->ctl, 0);
        co_header(ws)->stop_request = 0;
        ++mu_id;
    }
}

TEST_F(receive_dmu_test, a_node_shutdown_between_records_and_a_suspended_mu_id_without_its_block_end_the_task) {
    reset_registry();
    // The node's shutdown flag set while the agent object's last piece is
    // on its way (the block is on the secure list by then): the stop check
    // ends the process before anything else.
    size_t from = log_size();
    g = script{};
    g.before = [&](size_t i) {
        if (i == 7) t()->ctl->shutdown_flag = 1;
    };
    const std::vector<bytes> recs = records(dtmu_local(7, 20000), many());
    EXPECT_EXIT(run(recs), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged_since(from, 40520)) << log_since(from);
    EXPECT_FALSE(logged_since(from, 40553)) << log_since(from);
    t()->ctl->shutdown_flag = 0;

    // A SUSPENDED MU_ID whose entry names no stored control block: the
    // DCMU ends this task alone, without asking the secure list for it.
    int32_t index = -1;
    tu_muid_receive(t(), kConn, kRcv, t()->table_sema, 8, 1, &index);
    set_state(8, MUID_STATE::SUSPENDED);
    unit u = dcmu_no_position();
    u[0] = gds(0x157B, join(lt(0x03, be32(8)), lt(0x06, hex("0002"))));
    from = log_size();
    g = script{};
    EXPECT_EXIT(run(records(u, whole())), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged_since(from, 35845, "function tr_receive_dmu, module moxtrdmu")) << log_since(from);
    EXPECT_FALSE(logged_since(from, 40489)) << log_since(from);
    EXPECT_EQ(t()->ctl->shutdown_flag, 0);
}

}  // namespace
