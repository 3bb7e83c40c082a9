// Distribution reports: a distribution queued by the node administration
// program is turned into a report entry on ZELNGSEQ with its routing notice
// on ZELNGRTQ, checked byte by byte at the published offsets; the bracket of
// destinations inside the condition report; the limit of one structure; the
// date-time stamp in several time zones; and the failures that end tasks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/moxturpt.h"
#include "tc/send/tests/cmu_units.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
#include "zelfs.h"

namespace {

namespace fs = std::filesystem;

using cmu_units::hex;

// Header fields are little-endian, so the tests read them with these two helpers. The length
// inside the condition report is big-endian and is read with be16 instead.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return zeltest::raw::of(b).u16(at); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return zeltest::raw::of(b).u32(at); }
// The offset is compared with the size before the subtraction, since b.size() - at would wrap to a
// huge room for an offset past the end. A failed write is recorded with its offset but does not
// stop the test.
void put_le16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    EXPECT_TRUE(at <= b.size() && zel::byte_writer(b.data() + at, b.size() - at).put_u16_le(v)) << at;
}
// There is no bounds check: at + n must not pass the end of the vector, which is why the tests
// assert a minimum size before slicing an entry.
std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
    return std::vector<uint8_t>(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}
// A name as the header stores it: left-justified in 8 bytes and padded with zeros, so "NETA" is
// followed by four zero bytes. A string longer than 8 characters would overrun the vector.
std::vector<uint8_t> text8(const char* s) {
    std::vector<uint8_t> v(8, 0);
    std::memcpy(v.data(), s, std::strlen(s));
    return v;
}

// The condition report given with the termination: report code X'08790002',
// one X'01' subfield, two supplemental reports.
const char kGiven[] = "0021 1532 067D 08790002 0E01 000102030405060708090A0B 0503 AABBCC 0403 DDEE";

// Two ways into the report code share this fixture. queue_distribution puts a real entry on the
// queue for tu_gen_report, which stores the report and notifies routing; load and build fill the
// workspace by hand and call tu_build_report alone, so header and bracket rules can be tried
// without queueing anything. The base class must be set up first, because the general server
// handle is opened in its workspace.
struct report_test : zeltest::node_task_test<0> {
    void SetUp() override {
        node_task_test::SetUp();
        ASSERT_EQ(gs_initiate_svr(ws, &ws->gs_handle), 0);
    }

    // The element ids of a secure queue.
    std::vector<uint16_t> element_ids(const char* queue) { return zeltest::queue_ids(node.dir(), queue); }
    // Reads one element whole. len goes in as the buffer's capacity and comes back as the
    // element's length, to which the result is cut. A failed read gives an empty vector, and the
    // tests use that to show that an entry is gone. A caller that does not need the 8-byte key
    // leaves the argument out and a local buffer takes it.
    std::vector<uint8_t> element(co_secq_handle q, uint16_t id, uint8_t key[8] = nullptr) {
        std::vector<uint8_t> e(DS_CB_MAX_SIZE);
        uint32_t len = static_cast<uint32_t>(e.size());
        uint8_t k[8];
        if (co_getelt_secq(ws, q, e.data(), &len, id, key ? key : k) != 0) return {};
        e.resize(len);
        return e;
    }

    // A distribution queued as the node's services queue one, asking for a
    // report on termination, with agent and server objects.
    uint16_t queue_distribution() {
        std::ofstream(node.path("agent.in")) << "AGENT";
        std::ofstream(node.path("server.in")) << "SERVER OBJECT";
        // The first destination is a node alone and the second a user at a node, so the report's
        // bracket must show both forms.
        zeltest::zelnode_result r = zeltest::zelnode({"queue", "CONN0", "--agent", node.path("agent.in"), "--server",
                                                      node.path("server.in"), "--dest", "NETB.NODEB", "--dest",
                                                      "NETX.NODEX.USERG.USERE", "--report"});
        EXPECT_EQ(r.code, 0) << r.out;
        // The program prints the new entry's id on its last line. The search for a newline starts
        // at size - 2 to step over the final one: in "x\n17\n" it finds index 1 and the number is
        // read from index 2. With a single line nothing is found, npos + 1 is 0, and the whole
        // output is read.
        return static_cast<uint16_t>(std::stoul(r.out.substr(r.out.find_last_of('\n', r.out.size() - 2) + 1)));
    }

    // A hand-made distribution loaded in the workspace as entry 42.
    void load(const ds_control_block& cb, const std::vector<ds_destination_entry>& dests) {
        // The buffer is cleared first so that no destination of an earlier, longer case remains
        // behind the new ones.
        std::memset(ws->sl_entry_buf, 0, TC_SL_ENTRY_BUFFER_SIZE);
        std::memcpy(ws->sl_entry_buf, &cb, sizeof cb);
        for (size_t i = 0; i < dests.size(); ++i)
            std::memcpy(ws->sl_entry_buf + DS_CB_HEADER_SIZE + i * sizeof(ds_destination_entry), &dests[i],
                        sizeof dests[i]);
        // Entry 42 exists only in this buffer, not on the queue. The id and key matter because the
        // report copies them as its related entry. Callers set cur_sl_id back to TC_NO_ELEMENT
        // once the report is built.
        ws->cur_sl_id = 42;
        std::memcpy(ws->cur_sl_key, "KEY42KEY", 8);
        // The length follows the destinations really stored, not cb.dest_count, so a case can
        // claim 500 destinations and store one. At 944 bytes plus 32 for each, 1000 destinations
        // make 32944, which still fits 16 bits.
        ws->sl_entry_len = static_cast<uint16_t>(ds_cb_distribution_size(static_cast<uint32_t>(dests.size())));
    }
    // Needs load first, since the distribution is taken from the workspace. The block is cut to
    // the length tu_build_report returns, so checks on r.size() are checks on that length.
    std::vector<uint8_t> build(const std::vector<uint8_t>& cr, const ds_node_names* receivers = nullptr) {
        std::vector<uint8_t> block(DS_CB_MAX_SIZE);
        uint16_t length = 0;
        tu_build_report(ws, 0, static_cast<uint16_t>(cr.size()), cr.data(), receivers, &length, block.data());
        block.resize(length);
        return block;
    }
};

// strnlen limits each copy to its field: an 8-character name fills the field without a terminator,
// and a shorter one keeps the zero padding from the initialisation.
ds_destination_entry destination(const char* rgn, const char* ren, const char* dgn = "", const char* den = "") {
    ds_destination_entry d{};
    std::memcpy(d.rgn, rgn, strnlen(rgn, sizeof d.rgn));
    std::memcpy(d.ren, ren, strnlen(ren, sizeof d.ren));
    std::memcpy(d.dgn, dgn, strnlen(dgn, sizeof d.dgn));
    std::memcpy(d.den, den, strnlen(den, sizeof d.den));
    return d;
}

// The smallest distribution the tests start from: it has an origin and an origin agent but no
// report-to names, presence bits or dest_count. Each test adds what its rule depends on.
ds_control_block distribution() {
    ds_control_block cb{};
    cb.entry_word = DS_ENTRY_WORD;
    cb.entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
    std::memcpy(cb.origin_names.rgn, "NETA", 4);
    std::memcpy(cb.origin_names.ren, "NODEA", 5);
    cb.origin_agent.length = 3;
    std::memcpy(cb.origin_agent.name, "\xC1\xC7\xE3", 3);
    return cb;
}

// ---------------------------------------------------------------- the whole report

TEST_F(report_test, terminated_distribution_becomes_a_report_handed_to_routing) {
    const uint16_t dist_id = queue_distribution();
    uint8_t dist_key[8];
    std::vector<uint8_t> dist = element(ws->seq_queue, dist_id, dist_key);
    // The 944-byte header is followed by 32 bytes per destination, so two destinations give 1008
    // bytes.
    ASSERT_EQ(dist.size(), 944u + 2 * 32);
    // As the send engine holds it while sending, received from a partner,
    // with report services of its own.
    put_le16(dist, 0x002, 2);
    // Each value set from here on differs from what the report must hold: the hold, the mark at
    // 0x038, the connection, the MU_ID and its record, and the capacity. A field copied without
    // its change would therefore show up below.
    put_le16(dist, 0x038, 0);
    std::memcpy(dist.data() + 0x04C, "CONN0", 5);
    put_le16(dist, 0x05C, 5);
    put_le16(dist, 0x060, 3);
    dist[0x096] = 0x77;                                                   // capacity
    dist[0x313] = 0x44, dist[0x314] = 0x55, dist[0x315] = 0x66;           // report services
    // tu_gen_report is given only the entry's id, so the changes have to be on the queue, not just
    // in this copy.
    ASSERT_EQ(co_update_secq(ws, ws->seq_queue, dist.data(), static_cast<uint32_t>(dist.size()), dist_id), 0);
    fs_ufid agent, server;
    // The object ids are copied now because the entry is deleted with its objects. The use test
    // that follows shows that the agent object exists beforehand, so its absence later means that
    // it was removed.
    std::memcpy(agent.bytes, dist.data() + 0x068, 12);
    std::memcpy(server.bytes, dist.data() + 0x074, 12);
    ASSERT_EQ(db_ufid_test_use(ws, &agent, 0, 0), FS_UFID_EXISTS);

    ds_node_names receivers{};
    std::memcpy(receivers.rgn, "NETB", 4);
    std::memcpy(receivers.ren, "NODEB", 5);
    const std::vector<uint8_t> given = hex(kGiven);
    tu_gen_report(ws, dist_id, 0x08790002, static_cast<uint16_t>(given.size()), given.data(), &receivers);
    EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);

    // The distribution and its objects are gone.
    EXPECT_TRUE(element(ws->seq_queue, dist_id).empty());
    EXPECT_NE(db_ufid_test_use(ws, &agent, 0, 0), FS_UFID_EXISTS);
    EXPECT_NE(db_ufid_test_use(ws, &server, 0, 0), FS_UFID_EXISTS);

    // One routing notice: the new entry's id, two zero bytes, its key.
    const std::vector<uint16_t> notices = element_ids("ZELNGRTQ");
    ASSERT_EQ(notices.size(), 1u);
    // The notice is 2 + 2 + 8 = 12 bytes. The id and key in it must lead to the entry on ZELNGSEQ,
    // so the key is compared with the one the queue itself returns for that id.
    const std::vector<uint8_t> notice = element(ws->rtq_queue, notices[0]);
    ASSERT_EQ(notice.size(), 12u);
    const uint16_t report_id = le16(notice, 0);
    EXPECT_EQ(le16(notice, 2), 0);
    uint8_t report_key[8];
    const std::vector<uint8_t> r = element(ws->seq_queue, report_id, report_key);
    ASSERT_GE(r.size(), 944u);
    EXPECT_EQ(slice(notice, 4, 8), std::vector<uint8_t>(report_key, report_key + 8));
    EXPECT_EQ(element_ids("ZELNGSEQ"), std::vector<uint16_t>{report_id});

    // The header: the distribution's, with the report's changes.
    EXPECT_EQ(le16(r, 0x000), 1);
    EXPECT_EQ(le16(r, 0x002), 0);                            // tc_hold
    EXPECT_EQ(le32(r, 0x008), 0xFFFFFFFFu);                  // other object
    EXPECT_EQ(le16(r, 0x038), 1);                            // made here
    EXPECT_EQ(le16(r, 0x03A), dist_id);                      // related entry
    EXPECT_EQ(slice(r, 0x040, 8), std::vector<uint8_t>(dist_key, dist_key + 8));
    EXPECT_EQ(le16(r, 0x048), 0);                            // discard mark
    EXPECT_EQ(slice(r, 0x04C, 16), std::vector<uint8_t>(16, 0));   // arrival connection
    EXPECT_EQ(le32(r, 0x05C), 0u);                           // MU_ID
    EXPECT_EQ(le16(r, 0x060), 0xFFFF);                       // MU_ID record
    EXPECT_EQ(le16(r, 0x062), le16(dist, 0x062));            // restart point kept
    EXPECT_EQ(le32(r, 0x064), le32(dist, 0x064));
    for (size_t ufid : {0x068, 0x074, 0x080}) {
        EXPECT_EQ(le32(r, ufid), 0xFFFFFFFFu);
        EXPECT_EQ(slice(r, ufid + 4, 8), slice(dist, ufid + 4, 8));   // only the first word changes
    }
    EXPECT_EQ(le16(r, 0x08C), 2);                            // a report
    EXPECT_EQ(le16(dist, 0x08E), 0x3);                       // flags and server given
    // Bits 0x1 and 0x2 are dropped and 0x8 is added, because this distribution named no report
    // agent and the origin agent takes that place.
    EXPECT_EQ(le16(r, 0x08E), 0x8);                          // report agent given
    // The three bytes from 0x313 move to 0x094, 0x095 and 0x097. The capacity lies between them at
    // 0x096 and goes from 0x77 to 0.
    EXPECT_EQ(slice(r, 0x094, 4), hex("44 55 00 66"));       // report services, capacity 0
    EXPECT_EQ(slice(r, 0x098, 32), slice(dist, 0x098, 32));  // origin
    EXPECT_EQ(slice(r, 0x16C, 8), text8("NETA"));            // report-to: the origin's
    EXPECT_EQ(slice(r, 0x174, 8), text8("NODEA"));
    EXPECT_EQ(slice(r, 0x17C, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(slice(r, 0x18C, 12), slice(dist, 0x0B8, 12));  // report agent: the origin agent
    EXPECT_EQ(slice(r, 0x310, 6), slice(dist, 0x310, 6));    // distribution flags, report services kept
    EXPECT_EQ(le32(r, 0x374), 2u);                           // dest_count kept
    EXPECT_EQ(slice(r, 0x378, 8), text8("NETA"));            // reporting: this node
    EXPECT_EQ(slice(r, 0x380, 8), text8("NODEA"));
    tc_date_time now;
    tu_timestamp_at(time(nullptr), &now);
    // Only the year is compared with the clock, since time has moved on since the report was
    // stamped.
    EXPECT_EQ(le16(r, 0x388), now.year);                     // report time: this year, UTC
    EXPECT_EQ(le16(r, 0x388 + 12), 0);                       // hundredths 0
    EXPECT_EQ(slice(r, 0x39C, 8), text8("NETB"));            // receiver
    EXPECT_EQ(slice(r, 0x3A4, 8), text8("NODEB"));

    // The variable part: the given report with the bracket of destinations
    // after the report code and its X'01' subfield.
    const std::vector<uint8_t> expected = hex(
        "0053 1532 067D 08790002 0E01 000102030405060708090A0B"
        " 0208"
        " 0F09 0601 D5C5E3C2 0702 D5D6C4C5C2"                                 // NETB.NODEB
        " 0F09 0601 D5C5E3E7 0702 D5D6C4C5E7 100A 0701 E4E2C5D9C7 0702 E4E2C5D9C5"   // NETX.NODEX USERG.USERE
        " 020B"
        " 0503 AABBCC 0403 DDEE");
    EXPECT_EQ(le16(r, 0x3AC), expected.size());
    EXPECT_EQ(r.size(), 944 + expected.size());
    EXPECT_EQ(slice(r, 944, r.size() - 944), expected);
}

// ---------------------------------------------------------------- the header rules

TEST_F(report_test, names_the_distribution_gives_are_kept) {
    ds_control_block cb = distribution();
    std::memcpy(cb.report_to_names.rgn, "NETR", 4);
    std::memcpy(cb.report_to_names.ren, "NODER", 5);
    cb.report_agent.length = 2;
    std::memcpy(cb.report_agent.name, "\xD9\xD7", 2);
    // Four bits go in and two must come out: the flags and server bits are cleared, while the
    // destination agent and report agent bits pass through.
    cb.presence = DS_PRESENT_DIST_FLAGS | DS_PRESENT_SERVER | DS_PRESENT_DEST_AGENT | DS_PRESENT_REPORT_AGENT;
    load(cb, {destination("NETB", "NODEB")});
    const std::vector<uint8_t> r = build(hex("000A 1532 067D 10086047"));
    ws->cur_sl_id = TC_NO_ELEMENT;
    ASSERT_GE(r.size(), 944u);
    EXPECT_EQ(slice(r, 0x16C, 8), text8("NETR"));
    EXPECT_EQ(slice(r, 0x174, 8), text8("NODER"));
    EXPECT_EQ(le16(r, 0x18C), 2);
    EXPECT_EQ(slice(r, 0x190, 2), hex("D9D7"));
    EXPECT_EQ(le16(r, 0x08E), DS_PRESENT_DEST_AGENT | DS_PRESENT_REPORT_AGENT);
    EXPECT_EQ(le16(r, 0x03A), 42);
    EXPECT_EQ(slice(r, 0x040, 8), std::vector<uint8_t>({'K', 'E', 'Y', '4', '2', 'K', 'E', 'Y'}));
    EXPECT_EQ(slice(r, 0x39C, 16), std::vector<uint8_t>(16, 0));   // no receivers
    // A report-to user alone also counts as named.
    cb = distribution();
    std::memcpy(cb.report_to_names.dgn, "GRPR", 4);
    load(cb, {destination("NETB", "NODEB")});
    const std::vector<uint8_t> r2 = build(hex("000A 1532 067D 10086047"));
    ws->cur_sl_id = TC_NO_ELEMENT;
    // With only the group given, the node names stay zero. The origin's NETA.NODEA must not be
    // filled in, or the report would go to a mix of two addresses.
    EXPECT_EQ(slice(r2, 0x16C, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(slice(r2, 0x17C, 8), text8("GRPR"));
}

// Each expected length is the given one plus the bracket. For NETB.NODEB alone that is 2 + 15 + 2
// = 19 bytes, so 0x0A becomes 0x1D. Names of 8 characters make a 22-byte list of 2 + 10 + 10, and
// 0x0A becomes 0x24.
TEST_F(report_test, bracket_of_destinations_in_the_condition_report) {
    struct bracket_case {
        const char* name;
        std::vector<ds_destination_entry> dests;
        uint32_t dest_count;   // as the header says
        const char* given;
        const char* expected;
    };
    // The bracket goes after the report code and any X'01' subfields directly behind it. A
    // subfield of length 0 would never advance the scan, and one of length 9 with 4 bytes left
    // would run past the report. In both cases the bracket is put in front of the bad bytes, which
    // are carried over unchanged.
    const bracket_case cases[] = {
        {"a DSU, then a DSU with a user; the report code alone",
         {destination("NETB", "NODEB"), destination("NETC", "NODEC", "G", "USER1")}, 2, "000A 1532 067D 10086047",
         "0038 1532 067D 10086047 0208 0F09 0601 D5C5E3C2 0702 D5D6C4C5C2"
         " 0F09 0601 D5C5E3C3 0702 D5D6C4C5C3 0C0A 0301 C7 0702 E4E2C5D9F1 020B"},
        {"8-character names fill their subfields",
         {destination("ABCDEFGH", "IJKLMNOP")}, 1, "000A 1532 067D 10086047",
         "0024 1532 067D 10086047 0208 1609 0A01 C1C2C3C4C5C6C7C8 0A02 C9D1D2D3D4D5D6D7 020B"},
        {"a user without DSU, and an empty entry",
         {destination("", "", "GRPA", "USERA"), destination("", "")}, 2, "000A 1532 067D 10086047",
         "001D 1532 067D 10086047 0208 0F0A 0601 C7D9D7C1 0702 E4E2C5D9C1 020B"},
        {"supplemental reports follow the end mark",
         {destination("NETB", "NODEB")}, 1, "0011 1532 067D 10086047 0303 01 0403 0203",
         "0024 1532 067D 10086047 0208 0F09 0601 D5C5E3C2 0702 D5D6C4C5C2 020B 0303 01 0403 0203"},
        {"two leading X'01' subfields stay in front",
         {destination("NETB", "NODEB")}, 1, "0012 1532 067D 10086047 0401 AAAA 0401 BBBB",
         "0025 1532 067D 10086047 0401 AAAA 0401 BBBB 0208 0F09 0601 D5C5E3C2 0702 D5D6C4C5C2 020B"},
        {"a damaged X'01' subfield ends the scan",
         {destination("NETB", "NODEB")}, 1, "000E 1532 067D 10086047 0001 AAAA",
         "0021 1532 067D 10086047 0208 0F09 0601 D5C5E3C2 0702 D5D6C4C5C2 020B 0001 AAAA"},
        {"an X'01' subfield past the report ends the scan",
         {destination("NETB", "NODEB")}, 1, "000E 1532 067D 10086047 0901 AAAA",
         "0021 1532 067D 10086047 0208 0F09 0601 D5C5E3C2 0702 D5D6C4C5C2 020B 0901 AAAA"},
        {"a count beyond the entries stored reads only those",
         {destination("NETB", "NODEB")}, 500, "000A 1532 067D 10086047",
         "001D 1532 067D 10086047 0208 0F09 0601 D5C5E3C2 0702 D5D6C4C5C2 020B"},
    };
    for (const bracket_case& c : cases) {
        SCOPED_TRACE(c.name);
        ds_control_block cb = distribution();
        cb.dest_count = c.dest_count;
        load(cb, c.dests);
        const std::vector<uint8_t> r = build(hex(c.given));
        ws->cur_sl_id = TC_NO_ELEMENT;
        const std::vector<uint8_t> expected = hex(c.expected);
        ASSERT_EQ(r.size(), 944 + expected.size());
        EXPECT_EQ(slice(r, 944, expected.size()), expected);
        EXPECT_EQ(le16(r, 0x3AC), expected.size());
        // The header's count stays as given even when fewer destinations are listed: the last case
        // keeps 500 with one in the bracket.
        EXPECT_EQ(le32(r, 0x374), c.dest_count);
    }
}

// A report of 1000 destinations with full names and users needs 44000 bytes
// of bracket: it names as many as fit one 32767-byte structure, in order,
// and stays well formed.
TEST_F(report_test, report_too_long_for_one_structure_names_the_destinations_that_fit) {
    std::vector<ds_destination_entry> dests;
    for (int i = 0; i < 1000; ++i) {
        // "N" and seven digits fill a name field exactly, and the ninth byte is for snprintf's
        // terminator. The running number lets the walk below notice a destination that is skipped
        // or out of order.
        char n[9];
        std::snprintf(n, sizeof n, "N%07d", i);
        dests.push_back(destination(n, "ELEMENT1", "GROUPNAM", "USERNAME"));
    }
    ds_control_block cb = distribution();
    cb.dest_count = 1000;
    load(cb, dests);
    const std::vector<uint8_t> given = hex("0011 1532 067D 10086047 0303 01 0403 0203");
    const std::vector<uint8_t> r = build(given);
    ws->cur_sl_id = TC_NO_ELEMENT;
    const size_t total = r.size() - 944;
    ASSERT_LE(total, 0x7FFFu);
    EXPECT_EQ(le16(r, 0x3AC), total);
    // The length is held twice, little-endian in the header at 0x3AC and big-endian at the start
    // of the structure, and both must match the bytes present.
    EXPECT_EQ(zeltest::raw::of(r).be16(944), total);
    // Walk the bracket: 44 bytes per destination, then the end mark and the
    // supplemental reports.
    size_t at = 944 + 10;
    ASSERT_EQ(slice(r, at, 2), hex("0208"));
    at += 2;
    size_t listed = 0;
    // The byte after the length is the type: 0x09 opens a node's list, while the end mark has 0x0B
    // and stops the walk. r.at throws if a malformed bracket leads past the end.
    while (r.at(at + 1) == 0x09) {
        ASSERT_EQ(r[at], 22);
        // RGN "Nnnnnnnn" of the next destination in order, in EBCDIC.
        char n[9];
        std::snprintf(n, sizeof n, "N%07zu", listed);
        std::vector<uint8_t> rgn{0xD5};
        // EBCDIC digits run from 0xF0 to 0xF9, so the digit's value is added to 0xF0; 0xD5 above
        // is the letter N.
        for (int i = 1; i < 8; ++i) rgn.push_back(static_cast<uint8_t>(0xF0 + (n[i] - '0')));
        EXPECT_EQ(slice(r, at + 4, 8), rgn);
        // The user's list must follow its node's 22 bytes directly, so the cut never falls between
        // a destination's two halves.
        EXPECT_EQ(r[at + 22 + 1], 0x0A);
        at += 44;
        ++listed;
    }
    // The 32767 bytes also have to hold the 10 leading bytes, the two marks (4) and the
    // supplemental reports (7). That leaves 32746, or 744 destinations of 44 bytes. With them the
    // structure is 32757 bytes long; one more would make it 32801.
    EXPECT_EQ(listed, (0x7FFFu - 10 - 4 - 7) / 44);
    EXPECT_EQ(slice(r, at, r.size() - at), hex("020B 0303 01 0403 0203"));
}

// ---------------------------------------------------------------- the stamp

TEST(report_timestamp, utc_date_and_time_with_the_local_offset) {
    struct tz_case {
        const char* tz;
        const char* utc;   // YYYY-MM-DD hh:mm
        int zone_hours, zone_minutes;
    };
    // POSIX writes TZ with the sign reversed: "XXX-1" is one hour ahead of UTC. The minutes carry
    // the same sign as the hours, so three and a half hours behind is -3 and -30. Several cases
    // put the local date on another day or year, where subtracting the hours alone fails: 00:30
    // against 23:30 would give -23 instead of 1.
    const tz_case cases[] = {
        {"UTC0", "2025-12-31 23:30", 0, 0},
        {"XXX-1", "2025-12-31 23:30", 1, 0},      // local 00:30 on 1 January
        {"XXX3:30", "2025-12-31 23:30", -3, -30},
        {"XXX-5:30", "2025-12-31 23:00", 5, 30},  // local 04:30 the next day
        {"XXX-5:45", "2025-06-30 20:00", 5, 45},
        {"XXX11", "2026-01-01 05:00", -11, 0},    // local 18:00 the day before
        {"XXX3:30", "2026-01-01 02:00", -3, -30},  // local 22:30 the day before
    };
    const char* old = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old
    // only tells whether TZ was set at all.
    const std::string saved = old ? old : "";
    for (const tz_case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.utc);
        tm when{};
        ASSERT_EQ(std::sscanf(c.utc, "%d-%d-%d %d:%d", &when.tm_year, &when.tm_mon, &when.tm_mday, &when.tm_hour,
                              &when.tm_min),
                  5);
        // The calendar values are kept before the fields are turned into what struct tm expects,
        // years since 1900 and months from 0.
        const int year = when.tm_year, month = when.tm_mon;
        when.tm_year -= 1900;
        when.tm_mon -= 1;
        // timegm reads the fields as UTC whatever TZ holds, so the zone left by the previous case
        // does not shift this one.
        const time_t t = timegm(&when);
        setenv("TZ", c.tz, 1);
        tzset();
        tc_date_time s{};
        // Seven seconds are added so that the seconds field is checked with a value other than
        // zero.
        tu_timestamp_at(t + 7, &s);
        EXPECT_EQ(s.year, year);
        EXPECT_EQ(s.month, month);
        EXPECT_EQ(s.day, when.tm_mday);
        EXPECT_EQ(s.hour, when.tm_hour);
        EXPECT_EQ(s.minute, when.tm_min);
        EXPECT_EQ(s.second, 7);
        EXPECT_EQ(s.hundredths, 0);
        EXPECT_EQ(s.zone_hours, c.zone_hours);
        EXPECT_EQ(s.zone_minutes, c.zone_minutes);
    }
    // The environment belongs to the whole test process, so the zone is put back, or removed if
    // there was none, and tzset makes it take effect for the tests that follow.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---------------------------------------------------------------- failures

TEST_F(report_test, a_report_without_a_distribution_or_a_condition_report_is_fatal) {
    const std::vector<uint8_t> given = hex("000A 1532 067D 10086047");
    // EXPECT_EXIT runs the call in a child process, so ending the task does not end the test. The
    // task exits with code 0 even for a fatal error, so the log tells what happened.
    EXPECT_EXIT(tu_gen_report(ws, TC_NO_ELEMENT, 1, 10, given.data(), nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged(TC_MSG_FATAL)) << log();
    EXPECT_NE(log().find("tu_gen_report"), std::string::npos);
    // Here the entry id is given but the condition report's length is 0, which must end the task
    // just the same.
    EXPECT_EXIT(tu_gen_report(ws, 1, 1, 0, given.data(), nullptr), ::testing::ExitedWithCode(0), "");
}

// The routing notice cannot be written: every transmission task ends; the
// report stays on the secure list and the distribution is gone already.
TEST_F(report_test, a_failing_routing_notice_ends_all_transmission_tasks) {
    const uint16_t dist_id = queue_distribution();
    // Closing the queue beforehand makes the write of the notice fail, as the child process starts
    // with the closed handle.
    ASSERT_EQ(co_close_secq(ws, ws->rtq_queue), 0);
    const std::vector<uint8_t> given = hex("000A 1532 067D 10086047");
    EXPECT_EXIT(tu_gen_report(ws, dist_id, 0x10086047, 10, given.data(), nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged(TC_MSG_ROUTING_NOTICE_FAILED)) << log();
    EXPECT_TRUE(logged(TC_MSG_SHUTDOWN)) << log();
    // The child set this flag and the parent sees it, so it lies in storage both share. It is
    // cleared again because it outlives the child.
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
    tc_set_shutdown(ws->ctl, 0);
    // What is left shows the order of the work: the report is stored and the distribution removed
    // before the notice is tried. element_ids goes by the queue's name, so ZELNGRTQ can be listed
    // below although its handle is closed.
    const std::vector<uint16_t> left = element_ids("ZELNGSEQ");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], dist_id);
    const std::vector<uint8_t> r = element(ws->seq_queue, left[0]);
    EXPECT_EQ(le16(r, 0x08C), 2);
    EXPECT_EQ(le16(r, 0x03A), dist_id);
    EXPECT_TRUE(element_ids("ZELNGRTQ").empty());
}

}  // namespace
