// The distribution reception machine with everything it calls for real: a
// conversation of the emulated LU 6.2 whose partner end the test writes
// frames into from the byte layout, the parser, the object writers and the
// file server, the exception machines, the registry, the secure list, the
// routing notices and the control-MU queue of a node made by zelnode.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpic.h"
#include "platform/cpic/lu62_wire.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/tests/support/golden_units.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"
#include "tc/receive/tr_handlers.h"
#include "tests/support/test_seed.h"
#include "zelfs.h"

namespace {

using namespace rcv_feed;

constexpr uint16_t kRcv = 1;

bytes attach_field(const std::string& text) {
    bytes out;
    out.push_back(static_cast<uint8_t>(text.size()));
    for (char ch : text) out.push_back(static_cast<uint8_t>(ch));
    return out;
}
// A frame of the emulated LU 6.2: type, code, two zero bytes, payload
// length big-endian, payload.
bytes frame(uint8_t type, uint8_t code, const bytes& payload = {}) {
    bytes out;
    out.push_back(type);
    out.push_back(code);
    out.push_back(0);
    out.push_back(0);
    return join(out, be32(static_cast<uint32_t>(payload.size())), payload);
}
constexpr uint8_t kData = 3, kTurn = 4, kError = 6;

// The header of a DTMU for this node's own server: prefix, command and
// destination list.
unit dtmu_header(uint32_t mu_id) {
    return {
        gds(0x1570, join(lt(0x01, hex("0003")), lt(0x03, be32(mu_id)), lt(0x06, hex("0001")))),
        gds(0x1571, join(lt(0x04, ebcdic("ORIGAGT")), lt(0x05, hex("24F0F0F0")), name_pair(0x06, "NETB", "NODEB"),
                         name_pair(0x07, "GRP1", "USER1"), lt(0x08, join(hex("00000063"), kMinusTime)))),
        gds(0x1572, join(name_pair(0x01, "NETA", "NODEA"), name_pair(0x02, "G1", "U1"))),
    };
}

// The records of the objects (those not empty) in segments of at most
// `piece` data bytes, and the suffix.
std::vector<bytes> object_records(const bytes& agent, const bytes& server, size_t piece) {
    std::vector<bytes> out;
    const auto segments = [&](uint16_t id, const bytes& data) {
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(piece, data.size() - at);
            const bool first = at == 0, last = at + n == data.size();
            const size_t header = first ? 4 : 2;
            bytes r;
            r.push_back(static_cast<uint8_t>(((header + n) >> 8) | (last ? 0 : 0x80)));
            r.push_back(static_cast<uint8_t>(header + n));
            if (first) {
                r.push_back(static_cast<uint8_t>(id >> 8));
                r.push_back(static_cast<uint8_t>(id));
            }
            r.insert(r.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
            out.push_back(r);
            at += n;
        }
    };
    segments(0x1573, agent);
    segments(0x1574, server);
    out.push_back(gds(0x157F, {}));
    return out;
}

// The records of a DTMU with the header split across records.
std::vector<bytes> dtmu_records(uint32_t mu_id, const bytes& agent, const bytes& server, size_t piece) {
    std::vector<bytes> out = records(dtmu_header(mu_id), [](size_t, const bytes& g) -> std::vector<size_t> {
        const size_t n = g.size() - 4;
        if (id_of(g) == 0x1571) return {5, n - 5};
        if (id_of(g) == 0x1572) return {n / 2, n - n / 2};
        return {};
    });
    const std::vector<bytes> objects = object_records(agent, server, piece);
    out.insert(out.end(), objects.begin(), objects.end());
    return out;
}

// A DCMU continuing MU_ID `mu_id` (instance 2) at byte `position` of the
// structure its restart point names, with what is left of the objects.
std::vector<bytes> dcmu_records(uint32_t mu_id, uint32_t position, const bytes& agent, const bytes& server,
                                size_t piece) {
    std::vector<bytes> out = {
        gds(0x157B, join(lt(0x03, be32(mu_id)), lt(0x06, hex("0002")), lt(0x02, join(be32(0), be32(position)))))};
    const std::vector<bytes> objects = object_records(agent, server, piece);
    out.insert(out.end(), objects.begin(), objects.end());
    return out;
}

struct dmu_conversation_test : rcv_parse_fixture {
    int partner = -1;
    std::thread writer;

    void SetUp() override {
        rcv_parse_fixture::SetUp();
        ASSERT_EQ(gs_initiate_svr(ws, &common->gs_handle), 0);
        attach();
    }
    // A new conversation as the SNA-server stand-in hands it over.
    void attach() {
        if (writer.joinable()) writer.join();
        if (partner >= 0) close(partner);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const bytes attach =
            join(attach_field("SNAD007"), attach_field("MODE1"), attach_field("NETC.LU1"), attach_field(""));
        setenv("ZEL_CPIC_ATTACH_FD", std::to_string(sv[0]).c_str(), 1);
        setenv("ZEL_CPIC_ATTACH", lu62::to_hex(attach).c_str(), 1);
        CM_INT32 rc = -1;
        cmaccp(ws->tr.conv_id, &rc);
        ASSERT_EQ(rc, CM_OK);
        common->conv_allocated = 1;
        ws->tr.pending_rcv_event = TC_CONV_OK;
        partner = sv[1];
    }
    void TearDown() override {
        if (writer.joinable()) writer.join();
        if (partner >= 0) close(partner);
        rcv_parse_fixture::TearDown();
    }
    void reset_registry() { tu_muid_reset(common, kConn, kRcv, common->table_sema, 1, nullptr); }

    // The partner sends the records (one DATA frame each), then `end`; with
    // `vanish` its end of the socket then closes without a word.
    void send(const std::vector<bytes>& recs, const bytes& end, bool vanish = false) {
        bytes all;
        for (const bytes& r : recs) all = join(all, frame(kData, 0, r));
        all = join(all, end);
        writer = std::thread([this, all, vanish] {
            for (size_t at = 0; at < all.size();) {
                const ssize_t n = ::send(partner, all.data() + at, all.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return;
                at += static_cast<size_t>(n);
            }
            if (vanish) shutdown(partner, SHUT_WR);
        });
    }
    // The receiving machine's part: the first record received and
    // preparsed, then the reception machine.
    TC_EVENT receive_unit() {
        EXPECT_EQ(tu_rcv_buf_mgr(ws, TC_RECEIVE), TC_CONV_OK);
        EXPECT_EQ(tr_preparser(ws), TC_RCV_GOT_DMU);
        const TC_EVENT rc = tr_receive_dmu(ws, TC_RCV_DMU_START);
        if (writer.joinable()) writer.join();
        return rc;
    }
    // What the partner received after its records: frame headers.
    bytes partner_frames() {
        bytes got(64);
        const ssize_t n = recv(partner, got.data(), got.size(), MSG_DONTWAIT);
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return got;
    }

    tc_muid_entry entry(int32_t mu_id) {
        int32_t index = -1;
        tu_muid_find(common, kConn, kRcv, common->table_sema, mu_id, &index);
        tc_muid_entry e{};
        tu_muid_inspect(common, kConn, kRcv, common->table_sema, mu_id, index, &e);
        return e;
    }
    std::vector<uint16_t> list(co_secq_handle q) {
        uint16_t ids[64];
        uint32_t count = 0;
        EXPECT_EQ(co_list_secq(common, q, ids, 64, &count), 0);
        return std::vector<uint16_t>(ids, ids + std::min<uint32_t>(count, 64));
    }
    bytes element(co_secq_handle q, uint16_t id) {
        bytes b(TC_SL_ENTRY_BUFFER_SIZE);
        uint32_t len = static_cast<uint32_t>(b.size());
        uint8_t key[8];
        EXPECT_EQ(co_getelt_secq(common, q, b.data(), &len, id, key), 0);
        b.resize(len);
        return b;
    }
    static bytes file(const fs_ufid& u) {
        char name[FS_NAME_SIZE];
        EXPECT_EQ(db_ufid_getname(nullptr, &u, 0, 0, name), 0);
        const std::string s = zeltest::read_file(name);
        return bytes(s.begin(), s.end());
    }
    // The send turn's part: every queued control MU sent and removed; the
    // units, in order.
    std::vector<bytes> drain_control_mus() {
        std::vector<bytes> sent;
        uint8_t unit[TC_CMU_MAX];
        uint16_t length = 0;
        int32_t index = -1;
        while (tu_cmuq_read(common, kConn, kRcv, common->table_sema, &length, unit, &index) == TC_STEP_DONE) {
            sent.emplace_back(unit, unit + length);
            tu_cmuq_remove(common, kConn, kRcv, common->table_sema, 0, index);
        }
        return sent;
    }
    // The control MUs queued, in order.
    std::vector<bytes> queued() {
        std::vector<bytes> out;
        uint8_t unit[TC_CMU_MAX];
        uint16_t length = 0;
        int32_t index = -1;
        while (tu_cmuq_read(common, kConn, kRcv, common->table_sema, &length, unit, &index) == TC_STEP_DONE)
            out.emplace_back(unit, unit + length);
        return out;
    }
};

TEST_F(dmu_conversation_test, a_dtmu_in_many_segments_arrives_byte_identical_and_is_handed_to_routing) {
    reset_registry();
    const bytes agent = pattern(30000, 0x31);     // three segments
    const bytes server = pattern(1000000, 0x42);  // 84 segments
    const std::vector<bytes> recs = dtmu_records(5, agent, server, 12000);
    send(recs, {});   // the partner keeps the send right for its next unit
    EXPECT_EQ(receive_unit(), TC_RCV_MU_DONE) << log();

    // One entry on the secure list, named by one routing notice.
    const std::vector<uint16_t> entries = list(common->seq_queue);
    ASSERT_EQ(entries.size(), 1u);
    const std::vector<uint16_t> notices = list(common->rtq_queue);
    ASSERT_EQ(notices.size(), 1u);
    const bytes notice = element(common->rtq_queue, notices[0]);
    ASSERT_EQ(notice.size(), 12u);
    EXPECT_EQ(notice[0] | notice[1] << 8, entries[0]);

    const bytes block = element(common->seq_queue, entries[0]);
    ASSERT_GE(block.size(), sizeof(ds_control_block));
    ds_control_block cb;
    std::memcpy(&cb, block.data(), sizeof cb);
    EXPECT_EQ(block.size(), 944u + 32u);
    EXPECT_EQ(cb.entry_type, static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION));
    EXPECT_EQ(cb.hop_count, 3);
    EXPECT_EQ(cb.sequence_number, 0x63);
    EXPECT_EQ(std::string(cb.origin_names.rgn), "NETB");
    EXPECT_EQ(std::string(cb.origin_names.ren), "NODEB");
    EXPECT_EQ(std::string(cb.origin_names.dgn), "GRP1");
    EXPECT_EQ(std::string(cb.origin_names.den), "USER1");
    EXPECT_EQ(cb.origin_time.year, 2024);
    EXPECT_EQ(cb.origin_time.zone_hours, -5);
    EXPECT_EQ(cb.server_name.length, 4);
    EXPECT_EQ(cb.dest_count, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 944), 4), "NETA");
    EXPECT_EQ(cb.restart_structure, DS_STRUCT_SUFFIX);

    // The objects, byte for byte.
    EXPECT_EQ(file(cb.agent_ufid), agent);
    EXPECT_EQ(file(cb.server_ufid), server);

    // The MU_ID completed, its CRMU queued.
    const tc_muid_entry e = entry(5);
    EXPECT_EQ(e.state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
    const std::vector<bytes> cmus = queued();
    ASSERT_EQ(cmus.size(), 1u);
    EXPECT_EQ(id_of(cmus[0]), 0x157A);

    // The same DTMU again: its MU_ID is COMPLETED; a completion report
    // answers it once more and nothing new is stored.
    unit again = dtmu_header(5);
    again.push_back(gds(0x157F, {}));
    send(records(again, whole()), frame(kTurn, 0));
    EXPECT_EQ(receive_unit(), TC_RCV_REPORT_QUEUED);
    const std::vector<bytes> again_cmus = queued();
    ASSERT_EQ(again_cmus.size(), 1u);
    EXPECT_EQ(id_of(again_cmus[0]), 0x157A);
    EXPECT_EQ(list(common->seq_queue).size(), 1u);
    EXPECT_EQ(list(common->rtq_queue).size(), 1u);
    EXPECT_EQ(common->ctl->shutdown_flag, 0);
}

TEST_F(dmu_conversation_test, a_distribution_cut_off_in_its_server_object_is_finished_by_a_dcmu_byte_identical) {
    reset_registry();
    const bytes agent = pattern(5000, 0x51);
    const bytes server = pattern(200000, 0x62);
    std::vector<bytes> recs = dtmu_records(9, agent, server, 12000);
    // The partner's node goes away in the middle of the server object.
    recs.resize(recs.size() - 6);
    send(recs, {}, true);
    EXPECT_EQ(receive_unit(), TC_CONV_FAILED) << log();
    ASSERT_EQ(entry(9).state, static_cast<uint16_t>(MUID_STATE::SUSPENDED)) << log();
    const std::vector<uint16_t> entries = list(common->seq_queue);
    ASSERT_EQ(entries.size(), 1u);
    uint16_t structure = 0;
    uint32_t held = 0;
    ASSERT_EQ(tu_last_stuff_rcvd(common, entries[0], &structure, &held), 0);
    ASSERT_EQ(structure, DS_STRUCT_SERVER);
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, server.size());
    common->cur_sl_id = TC_NO_ELEMENT;
    common->sl_entry_len = 0;

    // A later conversation: the DCMU with the next instance continues the
    // server object after the bytes held.
    attach();
    const bytes rest(server.begin() + held, server.end());
    const std::vector<bytes> cont = dcmu_records(9, held + 1, {}, rest, 12000);
    send(cont, {});
    EXPECT_EQ(receive_unit(), TC_RCV_MU_DONE) << log();
    EXPECT_EQ(list(common->seq_queue), entries);
    EXPECT_EQ(entry(9).state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
    const bytes block = element(common->seq_queue, entries[0]);
    ds_control_block cb;
    std::memcpy(&cb, block.data(), sizeof cb);
    EXPECT_EQ(file(cb.agent_ufid), agent);
    EXPECT_EQ(file(cb.server_ufid), server);
    EXPECT_EQ(list(common->rtq_queue).size(), 1u);
}

// A task killed while it discarded a suspended distribution (the partner's
// SEMU gave it up) leaves the MU_ID SUSPENDED with its discard mark set, the
// element and the objects still there or already gone. The partner's DCMU
// for it on the next conversation is refused as for a TERMINATED MU_ID
// (Send_Error, a REMU with report 0x10180001), and the discard is finished:
// the distribution is never resumed, nothing of it is left or routed.
TEST_F(dmu_conversation_test, a_dcmu_for_a_distribution_whose_discard_a_kill_cut_short_is_refused) {
    ASSERT_TRUE(zeltest::ensure_lock_owner_segment());
    reset_registry();
    const bytes agent = pattern(5000, 0x51);
    const bytes server = pattern(200000, 0x62);
    enum class cut { marked, element_deleted };
    int32_t mu_id = 30;
    for (cut at : {cut::marked, cut::element_deleted}) {
        SCOPED_TRACE(at == cut::marked ? "killed once marked" : "killed once the element was deleted");
        ++mu_id;
        // The distribution arrives up to the middle of its server object,
        // then the partner's node goes away: it is kept for a restart.
        attach();
        common->cur_sl_id = TC_NO_ELEMENT;
        common->sl_entry_len = 0;
        std::vector<bytes> recs = dtmu_records(static_cast<uint32_t>(mu_id), agent, server, 12000);
        recs.resize(recs.size() - 6);
        send(recs, {}, true);
        ASSERT_EQ(receive_unit(), TC_CONV_FAILED) << log();
        ASSERT_EQ(entry(mu_id).state, static_cast<uint16_t>(MUID_STATE::SUSPENDED));
        const uint16_t id = entry(mu_id).sl_entry_id;
        ds_control_block cb;
        std::memcpy(&cb, element(common->seq_queue, id).data(), sizeof cb);
        drain_control_mus();

        // A task discarding it holds the MU_ID's lock and is killed on the way.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            tr_tws* task = tr_of(zeltest::attach_task(1, kConn, sizeof(tr_tws)));
            if (!task || gs_initiate_svr(task, &task->tc.gs_handle) != 0) _exit(90);
            tws* t = &task->tc;
            // The lock is what the test needs; its answer is not.
            (void)tu_muid_lock(t, kConn, kRcv, t->table_sema, mu_id, 0);
            int32_t index = -1;
            tu_muid_find(t, kConn, kRcv, t->table_sema, mu_id, &index);
            tc_muid_entry mark{};
            mark.disposition = static_cast<uint16_t>(MU_DISPOSITION::DISCARDED);
            tu_muid_update(t, kConn, kRcv, t->table_sema, mu_id, index, MUID_UPD_DISPOSITION, &mark);
            if (at == cut::element_deleted) tu_sl_discard(t, id, 1);
            raise(SIGKILL);
            _exit(91);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);

        // The partner's DCMU on the next conversation; the unit takes over
        // the dead task's lock.
        attach();
        common->cur_sl_id = TC_NO_ELEMENT;
        common->sl_entry_len = 0;
        send(dcmu_records(static_cast<uint32_t>(mu_id), 1, {}, {}, 12000), {});
        ASSERT_EQ(tu_rcv_buf_mgr(ws, TC_RECEIVE), TC_CONV_OK);
        ASSERT_EQ(tr_preparser(ws), TC_RCV_GOT_DMU);
        ASSERT_EQ(tu_muid_lock(common, kConn, kRcv, common->table_sema, mu_id, 1), 0);
        EXPECT_EQ(tr_receive_dmu(ws, TC_RCV_DMU_START), TC_RCV_REPORT_QUEUED) << log();
        tu_muid_unlock(common, kConn, kRcv, common->table_sema, mu_id);
        writer.join();

        const bytes seen = partner_frames();
        ASSERT_GE(seen.size(), 8u);
        EXPECT_EQ(seen[0], kError);
        const std::vector<bytes> cmus = drain_control_mus();
        ASSERT_EQ(cmus.size(), 1u);
        EXPECT_EQ(id_of(cmus[0]), 0x1577);
        ASSERT_GE(cmus[0].size(), 10u);
        EXPECT_EQ(bytes(cmus[0].end() - 10, cmus[0].end()), hex("000A 1532 067D 10180001"));
        const tc_muid_entry e = entry(mu_id);
        EXPECT_EQ(e.state, static_cast<uint16_t>(MUID_STATE::TERMINATED));
        EXPECT_EQ(e.disposition, 0);
        EXPECT_TRUE(list(common->seq_queue).empty());
        EXPECT_TRUE(list(common->rtq_queue).empty());
        for (const fs_ufid& u : {cb.agent_ufid, cb.server_ufid, cb.data_ufid}) {
            EXPECT_NE(db_ufid_test_use(ws, &u, 0, 0), FS_UFID_EXISTS);
        }
        EXPECT_EQ(common->ctl->shutdown_flag, 0);
    }
}

TEST_F(dmu_conversation_test, refusals_and_failures_answer_the_partner_and_leave_the_registry_as_decided) {
    // The registry was never reset: an error report, nothing stored.
    send(records(dtmu_header(3), whole()), frame(kTurn, 0));
    EXPECT_EQ(receive_unit(), TC_RCV_REPORT_QUEUED) << log();
    std::vector<bytes> cmus = queued();
    ASSERT_EQ(cmus.size(), 1u);
    EXPECT_EQ(id_of(cmus[0]), 0x1577);
    EXPECT_TRUE(list(common->seq_queue).empty());
    EXPECT_EQ(common->muid_seg->pool.pool_used, 0);

    // The send right comes back in the middle of the agent object: the
    // distribution is discarded and its MU_ID TERMINATED.
    attach();
    reset_registry();
    std::vector<bytes> recs = dtmu_records(4, pattern(30000, 1), pattern(10, 2), 12000);
    recs.resize(7);
    send(recs, frame(kTurn, 0));
    EXPECT_EQ(receive_unit(), TC_PROTOCOL_ERROR) << log();
    EXPECT_EQ(entry(4).state, static_cast<uint16_t>(MUID_STATE::TERMINATED));
    EXPECT_TRUE(list(common->seq_queue).empty());

    // After the terminate CRMU went out: refused with an error signal, the
    // MU_ID never received registered TERMINATED.
    attach();
    common->cur_sl_id = TC_NO_ELEMENT;
    ws->tr.terminate_sent = 1;
    send(records(dtmu_header(6), whole()), {});
    EXPECT_EQ(receive_unit(), TC_PARTNER_ENDS) << log();
    EXPECT_EQ(entry(6).state, static_cast<uint16_t>(MUID_STATE::TERMINATED));
    const bytes seen = partner_frames();
    ASSERT_GE(seen.size(), 8u);
    EXPECT_EQ(seen[0], kError);
    EXPECT_EQ(common->ctl->shutdown_flag, 0);
}

// A receiving task killed at a random moment of a distribution, many
// rounds: the partner then sends the distribution again on a new
// conversation, the next task answers it from what the dead one left, and a
// distribution kept for its restart is continued by a DCMU. Nothing
// completed is lost or stored twice, nothing is left behind for a
// distribution that is not kept, every object arrives whole, and the node
// never stops.
TEST_F(dmu_conversation_test, a_task_killed_at_any_moment_of_a_distribution_leaves_nothing_lost_or_twice) {
    ASSERT_TRUE(zeltest::ensure_lock_owner_segment());
    reset_registry();
    const bytes agent = pattern(20000, 0x71);
    const bytes server = pattern(300000, 0x72);
    std::mt19937 random(zeltest::test_seed(20261216));
    size_t completed = 0;
    for (int32_t round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int32_t mu_id = 20 + round;
        const std::vector<bytes> recs = dtmu_records(static_cast<uint32_t>(mu_id), agent, server, 12000);
        int sv[2], ready[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The receiving task: its own workspace and conversation, the
            // MU_ID locked as the receiving machine locks it.
            close(sv[1]);
            const bytes attach =
                join(attach_field("SNAD007"), attach_field("MODE1"), attach_field("NETC.LU1"), attach_field(""));
            setenv("ZEL_CPIC_ATTACH_FD", std::to_string(sv[0]).c_str(), 1);
            setenv("ZEL_CPIC_ATTACH", lu62::to_hex(attach).c_str(), 1);
            tr_tws* task = tr_of(zeltest::attach_task(1, kConn, sizeof(tr_tws)));
            if (!task) _exit(90);
            task->tr.header_area = static_cast<uint8_t*>(co_malloc(task, TR_HEADER_AREA_SIZE, 1, TR_HEADER_AREA_TAG));
            CM_INT32 rc = -1;
            cmaccp(task->tr.conv_id, &rc);
            if (rc != CM_OK || gs_initiate_svr(task, &task->tc.gs_handle) != 0) _exit(91);
            task->tc.conv_allocated = 1;
            task->tr.pending_rcv_event = TC_CONV_OK;
            if (write(ready[1], "r", 1) != 1) _exit(94);
            if (tu_rcv_buf_mgr(task, TC_RECEIVE) != TC_CONV_OK || tr_preparser(task) != TC_RCV_GOT_DMU) _exit(92);
            (void)tu_muid_lock(&task->tc, kConn, kRcv, task->tc.table_sema, task->tc.mu_id, 1);
            const TC_EVENT result = tr_receive_dmu(task, TC_RCV_DMU_START);
            _exit(result == TC_RCV_MU_DONE ? 0 : 93);
        }
        close(sv[0]);
        close(ready[1]);
        char mark = 0;
        ASSERT_EQ(read(ready[0], &mark, 1), 1) << "the task did not start";
        close(ready[0]);
        // The partner sends a random part of the unit (or all of it) and the
        // task is killed once that much has gone.
        const size_t sent = std::uniform_int_distribution<size_t>(1, recs.size() + 3)(random);
        for (size_t i = 0; i < std::min(sent, recs.size()); ++i) {
            const bytes f = frame(kData, 0, recs[i]);
            for (size_t at = 0; at < f.size();) {
                const ssize_t n = ::send(sv[1], f.data() + at, f.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
        }
        // In most rounds the task first takes in all that went, so that the
        // kill finds it anywhere from the registration to the hand-over.
        if (round % 4 != 3) {
            int unread = 1;
            for (int i = 0; i < 100000 && ioctl(sv[1], SIOCOUTQ, &unread) == 0 && unread > 0; ++i) usleep(100);
        }
        if (sent <= recs.size()) kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status) << log();
        close(sv[1]);

        // The partner sends the distribution again on a new conversation.
        attach();
        common->cur_sl_id = TC_NO_ELEMENT;
        common->sl_entry_len = 0;
        send(recs, {});
        EXPECT_EQ(tu_rcv_buf_mgr(ws, TC_RECEIVE), TC_CONV_OK);
        ASSERT_EQ(tr_preparser(ws), TC_RCV_GOT_DMU);
        ASSERT_EQ(tu_muid_lock(common, kConn, kRcv, common->table_sema, mu_id, 1), 0);
        const TC_EVENT result = tr_receive_dmu(ws, TC_RCV_DMU_START);
        tu_muid_unlock(common, kConn, kRcv, common->table_sema, mu_id);
        writer.join();
        drain_control_mus();

        // Taken now, or answered from the state the dead task left.
        const uint16_t state = entry(mu_id).state;
        if (result == TC_RCV_MU_DONE || state == static_cast<uint16_t>(MUID_STATE::COMPLETED)) {
            EXPECT_EQ(state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
            ++completed;
        } else if (state == static_cast<uint16_t>(MUID_STATE::SUSPENDED)) {
            // Kept for its restart: the partner continues it with a DCMU
            // from the bytes held, and it arrives whole.
            EXPECT_EQ(result, TC_RCV_MU_ID_STATE_ERROR);
            const tc_muid_entry e = entry(mu_id);
            common->cur_sl_id = TC_NO_ELEMENT;
            common->sl_entry_len = 0;
            uint16_t structure = 0;
            uint32_t held = 0;
            ASSERT_EQ(tu_last_stuff_rcvd(common, e.sl_entry_id, &structure, &held), 0);
            common->cur_sl_id = TC_NO_ELEMENT;
            common->sl_entry_len = 0;
            if (held == DS_BYTES_COMPLETE) held = 0;
            bytes agent_rest, server_rest;
            if (structure == DS_STRUCT_SERVER) {
                server_rest.assign(server.begin() + held, server.end());
            } else {
                ASSERT_TRUE(structure == DS_STRUCT_AGENT || structure == DS_STRUCT_HEADER) << structure;
                if (structure == DS_STRUCT_AGENT) agent_rest.assign(agent.begin() + held, agent.end());
                else agent_rest = agent;
                server_rest = server;
            }
            attach();
            send(dcmu_records(static_cast<uint32_t>(mu_id), held + 1, agent_rest, server_rest, 12000), {});
            EXPECT_EQ(tu_rcv_buf_mgr(ws, TC_RECEIVE), TC_CONV_OK);
            ASSERT_EQ(tr_preparser(ws), TC_RCV_GOT_DMU);
            ASSERT_EQ(tu_muid_lock(common, kConn, kRcv, common->table_sema, mu_id, 1), 0);
            EXPECT_EQ(tr_receive_dmu(ws, TC_RCV_DMU_START), TC_RCV_MU_DONE) << structure << " " << held << log();
            tu_muid_unlock(common, kConn, kRcv, common->table_sema, mu_id);
            writer.join();
            drain_control_mus();
            EXPECT_EQ(entry(mu_id).state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
            ++completed;
        } else {
            EXPECT_EQ(state, static_cast<uint16_t>(MUID_STATE::TERMINATED)) << result;
            EXPECT_EQ(result, TC_RCV_REPORT_QUEUED);
        }
        // One routing notice and one entry for each completed distribution,
        // nothing else.
        ASSERT_EQ(list(common->rtq_queue).size(), completed) << log();
        ASSERT_EQ(list(common->seq_queue).size(), completed) << log();
        EXPECT_EQ(common->ctl->shutdown_flag, 0);
    }
    // Every distribution handed to routing holds its objects whole.
    for (uint16_t notice : list(common->rtq_queue)) {
        const bytes n = element(common->rtq_queue, notice);
        const bytes block = element(common->seq_queue, static_cast<uint16_t>(n[0] | n[1] << 8));
        ds_control_block cb;
        std::memcpy(&cb, block.data(), sizeof cb);
        EXPECT_EQ(file(cb.agent_ufid), agent);
        EXPECT_EQ(file(cb.server_ufid), server);
    }
    EXPECT_GT(completed, 0u);
}

}  // namespace
