// The distribution reception machine with everything it calls for real: a
// conversation of the emulated LU 6.2 whose partner end the test writes
// frames into from the byte layout, the parser, the object writers and the
// file server, the exception machines, the registry, the secure list, the
// routing notices and the control-MU queue of a node made by zelnode.
#include <sys/socket.h>
#include <unistd.h>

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
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/tests/support/golden_units.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"
#include "tc/receive/tr_handlers.h"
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

// The records of a DTMU with the header split across records and the
// objects in segments of at most `piece` data bytes.
std::vector<bytes> dtmu_records(uint32_t mu_id, const bytes& agent, const bytes& server, size_t piece) {
    std::vector<bytes> out = records(dtmu_header(mu_id), [](size_t, const bytes& g) -> std::vector<size_t> {
        const size_t n = g.size() - 4;
        if (id_of(g) == 0x1571) return {5, n - 5};
        if (id_of(g) == 0x1572) return {n / 2, n - n / 2};
        return {};
    });
    const auto segments = [&](uint16_t id, const bytes& data) {
        for (size_t at = 0; at < data.size() || at == 0;) {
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
            if (last) break;
        }
    };
    segments(0x1573, agent);
    segments(0x1574, server);
    out.push_back(gds(0x157F, {}));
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
        uint16_t ids[16];
        uint32_t count = 0;
        EXPECT_EQ(co_list_secq(common, q, ids, 16, &count), 0);
        return std::vector<uint16_t>(ids, ids + std::min<uint32_t>(count, 16));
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
    std::vector<bytes> cont = {gds(0x157B, join(lt(0x03, be32(9)), lt(0x06, hex("0002")),
                                                lt(0x02, join(be32(0), be32(held + 1)))))};
    const std::vector<bytes> tail = dtmu_records(9, {}, rest, 12000);
    // dtmu_records: the header's five records, then the server object and
    // the suffix.
    cont.insert(cont.end(), tail.begin() + 5 + 1, tail.end());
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

}  // namespace
