// The receive engine's condition reports: the bytes of each report against
// the layout (LL, X'1532', X'067D', code, items [L X'03' data]), the code and
// length left in the workspace, each wrapper's message, and the bound that
// keeps every report small enough to travel behind an error report.
#include <gtest/gtest.h>

#include <cstring>

#include "tc/receive/moxtrsna.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"

namespace {

using namespace rcv_feed;

// Builds condition reports in a receive task's workspace and compares them byte for byte with
// hand-written expectations. The tests call either tr_build_snacr directly or a wrapper that picks
// the code, then read the result from snacr_buf, snacr_len and sense_code in the common workspace.
// Those fields are shared state that the next build overwrites, so a test has to check one report
// before it builds another. The last test also reads the node log, since a wrapper leaves a
// message there as well as a report.
struct snacr_test : rcv_parse_fixture {
    bytes report() const { return bytes(common->snacr_buf, common->snacr_buf + common->snacr_len); }
};

// The leading length counts itself: 2 + 2 + 2 + 4 = 10 bytes without items, and an item adds its
// data plus 2. The window report is thus 10 + 6 + 6 + 11 = 33, X'0021'.
TEST_F(snacr_test, builder_writes_the_layout_and_moves_present_items_up) {
    const bytes four = hex("00000010"), nine = hex("07E9 0C1F 0A1E 0000 E9"), eight = hex("0000000000000005");
    const bytes structure = hex("1573");
    struct case_t {
        const char* name;
        uint32_t code;
        // A null entry is an absent item: it leaves no gap, so the second item alone directly
        // follows the code.
        const bytes* items[3];
        const char* expected;
    } cases[] = {
        {"no items", 0x10030000, {nullptr, nullptr, nullptr}, "000A 1532 067D 10030000"},
        {"window report", 0x085D0001, {&four, &four, &nine},
         "0021 1532 067D 085D0001 0603 00000010 0603 00000010 0B03 07E90C1F0A1E0000E9"},
        {"only the second", 0x085B0001, {nullptr, &four, nullptr}, "0010 1532 067D 085B0001 0603 00000010"},
        {"restart without bytes held", 0x10190001, {&eight, &structure, nullptr},
         "0018 1532 067D 10190001 0A03 0000000000000005 0403 1573"},
        {"restart with bytes held", 0x10190001, {&eight, &structure, &eight},
         "0022 1532 067D 10190001 0A03 0000000000000005 0403 1573 0A03 0000000000000005"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* p[3];
        uint16_t n[3];
        for (int i = 0; i < 3; ++i) {
            p[i] = c.items[i] ? c.items[i]->data() : nullptr;
            n[i] = c.items[i] ? static_cast<uint16_t>(c.items[i]->size()) : 0;
        }
        EXPECT_EQ(tr_build_snacr(ws, c.code, p[0], n[0], p[1], n[1], p[2], n[2]), 0);
        EXPECT_EQ(report(), hex(c.expected));
        EXPECT_EQ(common->sense_code, c.code);
        EXPECT_EQ(tr_snacr_code(ws), c.code);
    }
}

TEST_F(snacr_test, a_new_report_replaces_the_old_one_whole) {
    const bytes eleven = hex("07E9 0C1F 0A1E 0000 4E 0100");
    // The longest report comes first, 10 + 3 * 13 = 49 bytes, so that a leftover length or item
    // would show in the 10-byte report built next.
    tr_build_snacr(ws, 0x085D0002, eleven.data(), 11, eleven.data(), 11, eleven.data(), 11);
    EXPECT_EQ(common->snacr_len, 49);
    tr_snacr_mr(ws, 0x1571);
    EXPECT_EQ(report(), hex("000A 1532 067D 100B0003"));
    EXPECT_EQ(common->sense_code, 0x100B0003u);
}

// An error report MU and its condition report share one 100-byte control-MU
// entry: a report never grows past what is left behind the longest error
// report, so sending it can never fail; the code always goes.
TEST_F(snacr_test, report_stays_within_what_an_error_report_carries) {
    bytes big(40, 0xAB), small = hex("0102");
    tr_build_snacr(ws, 0x08790002, big.data(), 40, big.data(), 40, small.data(), 2);
    EXPECT_LE(common->snacr_len, TR_SNACR_MAX_LENGTH);
    // The first item brings the report to 52 bytes. The second would make it 94 and is left out,
    // yet the third still goes in because its 4 bytes fit: 56, X'0038'.
    EXPECT_EQ(common->snacr_len, 10 + 42 + 4);
    EXPECT_EQ(report(), cat(cat(hex("0038 1532 067D 08790002 2A03"), big), hex("0403 0102")));
    // Ties the two limits together: a longer error report prefix must be paid for with a shorter
    // condition report.
    EXPECT_EQ(TR_REMU_MAX_PREFIX + TR_SNACR_MAX_LENGTH, TC_CMU_MAX);
}

TEST_F(snacr_test, each_wrapper_logs_its_message_and_builds_its_code) {
    // The wrappers take no MU_ID or type as arguments; the expected texts show both coming from
    // the workspace.
    common->mu_id = 7;
    ws->tr.mu_type = RCV_MU_DTMU;
    const uint8_t svcpm[3] = {0x01, 0xC0, 0x09};
    // The two "lr" rows differ in the limit: 4096 travels as the item 0403 1000, while 0 adds no
    // item and appears only in the message.
    struct case_t {
        const char* name;
        std::function<void()> call;
        const char* expected;
        uint32_t msg;
        const char* text;   // part of the logged line
    } cases[] = {
        {"sa", [&] { tr_snacr_sa(ws, 0x1572, 0x1573); }, "000A 1532 067D 100B0001", 40451,
         "Structure 1572 is missing in the DTMU with MU_ID 7 on connection CONN1; structure 1573"},
        {"mr", [&] { tr_snacr_mr(ws, 0x1571); }, "000A 1532 067D 100B0003", 40450,
         "Structure 1571 occurs more than once in the DTMU with MU_ID 7 on connection CONN1"},
        {"lr 4096", [&] { tr_snacr_lr(ws, 4097, 0x1571, 4096); }, "000E 1532 067D 100B0006 0403 1000", 40454,
         "Structure 1571 of the DTMU with MU_ID 7 on connection CONN1 has length 4097"},
        {"lr without limit", [&] { tr_snacr_lr(ws, 4, 0x1573, 0); }, "000A 1532 067D 100B0006", 40454,
         "(largest 0)"},
        {"le", [&] { tr_snacr_le(ws, 3, 3); }, "000A 1532 067D 100B0007", 40453, "Structure 3 of the DTMU"},
        {"sg", [&] { tr_snacr_sg(ws, 0x1570); }, "000A 1532 067D 100B0010", 40452,
         "Structure 1570 of the DTMU with MU_ID 7 on connection CONN1 was segmented"},
        {"bc", [&] { tr_snacr_bc(ws, 0x1570, 0x1574, 0x1573); }, "000A 1532 067D 100B0014", 40455,
         "Structure 1573 may not follow structure 1574"},
        {"svcpm", [&] { tr_snacr_svcpm(ws, 0x10030017, svcpm); }, "000F 1532 067D 10030017 0503 01C009", 40463,
         "1003"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken just before the call, because both "lr" rows log 40454 and the earlier line must
        // not satisfy the later check.
        const size_t from = log_size();
        c.call();
        EXPECT_EQ(report(), hex(c.expected));
        EXPECT_EQ(common->sense_code, tr_snacr_code(ws));
        EXPECT_TRUE(logged_since(from, c.msg, c.text)) << log_since(from);
    }
}

}  // namespace
