// The send engine's parsers against units written by hand from the byte
// tables of the CRMU, REMU, RAMU and SNA condition report: every valid form,
// the values each handler refuses, and a table of malformed units with the
// result and report code each must give. The parse runs on a workspace
// attached to a real node, so the MU_ID lookups and the messages are real.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/formats/ds_control_block.h"
#include "tc/send/moxtsprs.h"
#include "tc/send/tests/cmu_units.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"

namespace {

using namespace cmu_units;

// Feeds hand-written units to the send engine's two parsers and checks what they leave in the
// workspace. A test passes hex bytes to cmu or snacr, which copy them into the task's data buffer,
// run the parser and return its result code; the test then reads the fields of common and ws. Both
// pointers are views of one workspace, which keeps its contents from one parse to the next within
// a test, so the order of the calls matters: a REMU is parsed first and its condition report is
// searched for afterwards. Messages are found by noting the log's size before a parse and
// searching only behind it.
struct parse_test : ::testing::Test {
    zeltest::temp_node node;
    tws* common = nullptr;
    ts_tws* ws = nullptr;

    // A failed ASSERT leaves SetUp at once and the test body is skipped, but TearDown still runs,
    // so ws may be null there.
    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        // The size of ts_tws is asked for, not that of tws, because ts_of below views the same
        // block with the send engine's fields in it.
        common = zeltest::attach_task(0, 0, sizeof(ts_tws));
        ASSERT_NE(common, nullptr);
        ws = ts_of(common);
        // The parser writes the condition report through this pointer, so the buffer has to be
        // there before snacr is called. TearDown gives it back while the workspace is still
        // attached, as the free call needs ws.
        ws->ts.remu_snacr = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TC_SNACR_BUFFER_TAG));
        ASSERT_NE(ws->ts.remu_snacr, nullptr);
    }
    void TearDown() override {
        if (ws) co_free_int(ws, ws->ts.remu_snacr, "parse_test");
        zeltest::detach_task(common);
    }

    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
    size_t log_size() { return log().size(); }
    // Whether message `msg` was logged after position `from` of the log.
    bool logged_since(size_t from, uint32_t msg) {
        // The bracket and the two blanks make the number match as a whole: a search for 40 does
        // not find 4012.
        std::string l = log();
        return l.size() > from && l.find("] " + std::to_string(msg) + " ", from) != std::string::npos;
    }
    // The messages logged after `from`, for failure output.
    std::string log_since(size_t from) {
        std::string l = log();
        // The size is compared first because substr throws when its start lies past the end of the
        // string.
        return l.size() > from ? l.substr(from) : "";
    }

    // ASSERT_LE can stand only in a function returning void, so the size check is made here and
    // not in cmu or snacr, which return the parser's result.
    void put(const std::vector<uint8_t>& unit) {
        ASSERT_LE(unit.size(), TC_DATA_BUFFER_SIZE);
        std::memcpy(common->data_buffer, unit.data(), unit.size());
        // The copy does not clear what a longer unit left behind it; data_length alone says where
        // the new unit ends.
        common->data_length = static_cast<uint16_t>(unit.size());
    }
    uint16_t cmu(const std::vector<uint8_t>& unit) {
        put(unit);
        return ts_parse_cmu(ws);
    }
    // A result of TC_SNACR_PENDING means that this unit held no condition report. The next unit is
    // then put into the same buffer and searched in turn, while the REMU's own fields wait in
    // ws->ts.
    uint16_t snacr(const std::vector<uint8_t>& unit) {
        put(unit);
        return ts_parse_snacr(ws);
    }
};

// ---------------------------------------------------------------- CRMU

TEST_F(parse_test, crmu_of_7_bytes_is_the_end_of_the_partners_work) {
    // Any value but TC_NO_ENTRY serves: it has to come through unchanged, because a CRMU without a
    // MU_ID looks up no entry, although it does set muid_index to TC_NO_ENTRY.
    common->tx_index = 5;
    EXPECT_EQ(cmu(hex("0007 157A 0301 03")), TC_GOT_CRMU);
    EXPECT_EQ(ws->ts.cmu_kind, TC_GOT_CRMU);
    EXPECT_EQ(ws->ts.crmu_state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
    EXPECT_EQ(common->mu_id, 0);
    EXPECT_EQ(common->mu_instance, 0);
    EXPECT_EQ(common->muid_index, TC_NO_ENTRY);
    EXPECT_EQ(common->tx_index, 5);
    EXPECT_EQ(ws->ts.crmu_last_structure, 0);
    EXPECT_EQ(ws->ts.crmu_last_byte, TS_NO_LAST_BYTE);
    EXPECT_EQ(ws->ts.crmu_terminate, 0);
}

TEST_F(parse_test, crmu_of_17_bytes_names_a_registered_mu_id_and_its_transmission_entry) {
    ASSERT_EQ(tu_muid_reset(common, 0, 0, common->table_sema, 1, nullptr), 0);
    const int32_t tx = zeltest::add_tx_entry(common, 0, 0, 0);
    ASSERT_GE(tx, 0);
    const uint8_t key[8] = {'K', 'E', 'Y', 0, 0, 0, 0, 1};
    int32_t mu_id = 0, index = -1;
    ASSERT_EQ(tu_muid_assign(common, 0, 0, common->table_sema, tx, 7, key, &mu_id, &index), 0);
    ASSERT_EQ(tu_muid_unlock(common, 0, 0, common->table_sema, mu_id), 0);
    // The unit below carries MU_ID 1 as fixed bytes, so the test can go on only if the registry
    // gave out that number.
    ASSERT_EQ(mu_id, 1);

    // Cleared so that the entry seen after the parse can only come from the registry's record of
    // the MU_ID. The unit's 17 bytes are 4 of length and identifier, 3 of flags, 6 of MU_ID and 4
    // of instance.
    common->tx_index = TC_NO_ENTRY;
    EXPECT_EQ(cmu(hex("0011 157A 0301 01 0603 00000001 0406 0003")), TC_GOT_CRMU);
    EXPECT_EQ(ws->ts.crmu_state, static_cast<uint16_t>(MUID_STATE::IN_TRANSIT));
    EXPECT_EQ(common->mu_id, 1);
    EXPECT_EQ(common->mu_instance, 3);
    EXPECT_EQ(common->muid_index, index);
    EXPECT_EQ(common->tx_index, tx);

    // A MU_ID the registry does not hold is accepted; tx_index stays.
    EXPECT_EQ(cmu(hex("0011 157A 0301 03 0603 7FFFFFFF 0406 7FFF")), TC_GOT_CRMU);
    EXPECT_EQ(common->mu_id, 0x7FFFFFFF);
    EXPECT_EQ(common->mu_instance, 0x7FFF);
    // Only muid_index tells that the MU_ID is unknown. The tx_index still names the entry found
    // for the unit before, so it must not be taken as belonging to this MU_ID.
    EXPECT_EQ(common->muid_index, TC_NO_ENTRY);
    EXPECT_EQ(common->tx_index, tx);
}

TEST_F(parse_test, crmu_of_21_and_31_bytes_report_how_far_a_suspended_distribution_got) {
    // Subfield 04 adds 4 bytes to the 17 and names the last structure received; subfield 05 adds
    // 10 more with the byte position in it, which gives 31. When subfield 05 is absent the
    // position is TS_NO_LAST_BYTE, not zero.
    EXPECT_EQ(cmu(hex("0015 157A 0301 02 0603 00000009 0406 0001 0404 1573")), TC_GOT_CRMU);
    EXPECT_EQ(ws->ts.crmu_state, static_cast<uint16_t>(MUID_STATE::SUSPENDED));
    EXPECT_EQ(ws->ts.crmu_last_structure, DS_STRUCT_AGENT);
    EXPECT_EQ(ws->ts.crmu_last_byte, TS_NO_LAST_BYTE);

    EXPECT_EQ(cmu(hex("001F 157A 0301 02 0603 00000009 0406 0002 0404 1574 0A05 00000000 00012345")), TC_GOT_CRMU);
    EXPECT_EQ(ws->ts.crmu_last_structure, DS_STRUCT_SERVER);
    EXPECT_EQ(ws->ts.crmu_last_byte, 0x12345u);

    // Eight X'FF' bytes say "no position".
    EXPECT_EQ(cmu(hex("001F 157A 0301 02 0603 00000009 0406 0002 0404 1572 0A05 FFFFFFFF FFFFFFFF")), TC_GOT_CRMU);
    EXPECT_EQ(ws->ts.crmu_last_structure, DS_STRUCT_HEADER);
    EXPECT_EQ(ws->ts.crmu_last_byte, 0xFFFFFFFFu);

    // Subfields the engine does not know are passed over, before or after.
    EXPECT_EQ(cmu(hex("001B 157A 0301 03 0420 ABCD 0603 00000009 0406 0002 0621 01020304")), TC_GOT_CRMU);
    EXPECT_EQ(common->mu_id, 9);
}

TEST_F(parse_test, indicator_flags_give_each_state_and_the_terminate_request) {
    struct flag_case {
        uint8_t flags;
        uint16_t result;
        MUID_STATE state;
        uint16_t terminate;
    };
    // The low four bits give the state, 0x10 asks for termination and 0x80 means purged. For 0x13
    // the low bits are 3, completed, and 0x10 sets terminate. For 0x90 the purged bit decides the
    // state and 0x10 is still honoured. The same low bits 0x0F are refused alone but accepted in
    // 0x8F, since 0x80 is decided before them.
    const flag_case cases[] = {
        {0x00, TC_GOT_CRMU, MUID_STATE::NOT_ASSIGNED, 0},
        {0x01, TC_GOT_CRMU, MUID_STATE::IN_TRANSIT, 0},
        {0x02, TC_GOT_CRMU, MUID_STATE::SUSPENDED, 0},
        {0x03, TC_GOT_CRMU, MUID_STATE::COMPLETED, 0},
        {0x05, TC_GOT_CRMU, MUID_STATE::TERMINATED, 0},
        {0x80, TC_GOT_CRMU, MUID_STATE::PURGED, 0},
        {0x8F, TC_GOT_CRMU, MUID_STATE::PURGED, 0},      // purged whatever the state bits say
        {0x90, TC_GOT_CRMU, MUID_STATE::PURGED, 1},
        {0x13, TC_GOT_CRMU, MUID_STATE::COMPLETED, 1},
        {0x61, TC_GOT_CRMU, MUID_STATE::IN_TRANSIT, 0},  // bits 0x20 and 0x40 are not looked at
        {0x04, TC_PARSE_ERROR, MUID_STATE::INVALID, 0},
        {0x14, TC_PARSE_ERROR, MUID_STATE::INVALID, 1},  // terminate set before the state is refused
        {0x0F, TC_PARSE_ERROR, MUID_STATE::INVALID, 0},
    };
    for (const flag_case& c : cases) {
        // The flags are turned into an int because a uint8_t would be printed as a character.
        SCOPED_TRACE(testing::Message() << "flags " << std::hex << int{c.flags});
        std::vector<uint8_t> unit = hex("0015 157A 0301 00 0603 00000001 0406 0001 0404 1573");
        // Byte 6 is the flags value: two bytes of length, two of identifier, then the subfield's
        // own length and type come before it.
        unit[6] = c.flags;
        // Cleared for each row, as the refused rows follow one another and the code left by 0x14
        // would otherwise satisfy the check for 0x0F.
        common->sense_code = 0;
        const size_t from = log_size();
        EXPECT_EQ(cmu(unit), c.result);
        EXPECT_EQ(ws->ts.crmu_terminate, c.terminate);
        if (c.result == TC_GOT_CRMU) {
            EXPECT_EQ(ws->ts.crmu_state, static_cast<uint16_t>(c.state));
        } else {
            // A refused unit leaves state 0. The INVALID in the table's refused rows only fills
            // the column and is not compared.
            EXPECT_EQ(ws->ts.crmu_state, 0);
            EXPECT_EQ(common->sense_code, NG_RC_UNRECOGNISED);
            EXPECT_TRUE(logged_since(from, TS_MSG_CMU_UNPARSED)) << log_since(from);
        }
    }
}

// ---------------------------------------------------------------- REMU and its condition report

TEST_F(parse_test, remu_keeps_its_receiver_names_and_action) {
    EXPECT_EQ(cmu(hex(kRemu)), TC_GOT_REMU);
    EXPECT_EQ(ws->ts.cmu_kind, TC_GOT_REMU);
    EXPECT_EQ(ws->ts.remu_retry_action, 2);
    EXPECT_EQ(common->mu_id, 3);
    EXPECT_EQ(common->mu_instance, 1);
    EXPECT_EQ(std::memcmp(ws->ts.remu_receiver_rgn, "ABCDEFGH", 8), 0);   // 8 characters: no zero byte
    EXPECT_EQ(std::memcmp(ws->ts.remu_receiver_ren, "NET\0\0\0\0\0", 8), 0);

    // Without MU_ID and instance, with a subfield the engine does not know.
    EXPECT_EQ(cmu(hex("0019 1577 0301 03 0830 000000000000 0A16 0401 D5C5 0402 D5D6")), TC_GOT_REMU);
    EXPECT_EQ(common->mu_id, 0);
    EXPECT_EQ(ws->ts.remu_retry_action, 3);
    // The names come in EBCDIC, D5C5 being NE, inside subfield 16, and are kept as ASCII padded
    // with zeros to 8 bytes. The unit before left ABCDEFGH here, so without the padding the field
    // would read NECDEFGH.
    EXPECT_EQ(std::memcmp(ws->ts.remu_receiver_rgn, "NE\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(std::memcmp(ws->ts.remu_receiver_ren, "NO\0\0\0\0\0\0", 8), 0);
}

TEST_F(parse_test, condition_report_in_a_later_unit_after_units_without_one) {
    ASSERT_EQ(cmu(hex(kRemu)), TC_GOT_REMU);
    common->sense_code = 0;
    // A unit without a condition report: receive on.
    EXPECT_EQ(snacr(hex("0007 157A 0301 03")), TC_SNACR_PENDING);
    EXPECT_EQ(ws->ts.remu_snacr_length, 0);
    EXPECT_EQ(common->sense_code, 0u);

    // A value no parse would leave by chance, so that the 0 checked below shows the length was
    // reset by this parse.
    common->snacr_len = 99;
    const std::vector<uint8_t> report = hex(kSnacr);
    ASSERT_EQ(report.size(), 0x38u);
    EXPECT_EQ(snacr(report), TC_SNACR_PARSED);
    EXPECT_EQ(ws->ts.remu_snacr_length, report.size());
    EXPECT_EQ(std::vector<uint8_t>(ws->ts.remu_snacr, ws->ts.remu_snacr + report.size()), report);
    EXPECT_EQ(common->sense_code, 0x085D0002u);
    EXPECT_EQ(common->snacr_len, 0);   // only the code is known
    // Five supplemental reports: counted, the first three kept.
    EXPECT_EQ(ws->ts.remu_suppl_count, 5);
    // The count goes up to 5 while only three reports are kept, so remu_suppl_count must not be
    // used as the bound when reading remu_suppl_length or remu_suppl_report.
    EXPECT_EQ(ws->ts.remu_suppl_length[0], 4);
    EXPECT_EQ(ws->ts.remu_suppl_length[1], 4);
    EXPECT_EQ(ws->ts.remu_suppl_length[2], 11);
    EXPECT_EQ(std::vector<uint8_t>(ws->ts.remu_suppl_report[0], ws->ts.remu_suppl_report[0] + 4), hex("00000010"));
    EXPECT_EQ(std::vector<uint8_t>(ws->ts.remu_suppl_report[2], ws->ts.remu_suppl_report[2] + 11),
              hex("07E9 0C 1F 0A 1E 00 00 60 05 1E"));
    // The REMU's fields survive the search for its report.
    EXPECT_EQ(ws->ts.cmu_kind, TC_GOT_REMU);
    EXPECT_EQ(ws->ts.remu_retry_action, 2);
    EXPECT_EQ(common->mu_id, 3);
    EXPECT_EQ(std::memcmp(ws->ts.remu_receiver_rgn, "ABCDEFGH", 8), 0);
}

TEST_F(parse_test, condition_report_behind_the_remu_in_the_same_unit) {
    ASSERT_EQ(cmu(hex(kRemu)), TC_GOT_REMU);
    const std::vector<uint8_t> report = hex("000A 1532 067D 10086047");
    // The search walks the structures from the front of the buffer and passes over the REMU to
    // reach the report. The REMU is not parsed again by it.
    EXPECT_EQ(snacr(cat(hex(kRemu), report)), TC_SNACR_PARSED);
    EXPECT_EQ(ws->ts.remu_snacr_length, 10);
    EXPECT_EQ(std::vector<uint8_t>(ws->ts.remu_snacr, ws->ts.remu_snacr + 10), report);
    EXPECT_EQ(common->sense_code, 0x10086047u);
    EXPECT_EQ(ws->ts.remu_suppl_count, 0);
    // Structures after it are passed over too.
    EXPECT_EQ(snacr(cat(report, hex("0004 1599"))), TC_SNACR_PARSED);
}

TEST_F(parse_test, malformed_condition_reports_end_the_search) {
    struct bad_report {
        const char* name;
        std::string unit;
        uint32_t message;
        uint32_t sense;   // 0: left as it was
    };
    // 1025 bytes: the code, three subfields of 255 bytes and one of 250.
    std::string kilo = "0401 1532 067D 10086047";
    // Two hex digits make one byte, so 2 * 253 digits give 253 bytes of X'EE', and the length and
    // type bytes bring the subfield to 255. In all 4 + 6 + 3 * 255 + 250 = 1025, which is the
    // X'0401' at the front and one byte over the limit.
    for (int i = 0; i < 3; ++i) kilo += " FF30" + std::string(2 * 253, 'E');
    kilo += " FA30" + std::string(2 * 248, 'E');
    // With two reports the first is valid by itself, so the search has to go on to the end of the
    // unit before it can accept. In the last row X'800A' is a length of 10 with the top bit set,
    // the mark of a structure that is continued in another segment.
    const bad_report cases[] = {
        {"no report code", "000A 1532 0603 00000001", TS_MSG_CMU_UNPARSED, NG_RC_MISSING},
        {"report of 9 bytes", "0009 1532 057D 100860", TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
        {"two reports", "000A 1532 067D 10086047 000A 1532 067D 10086047", TS_MSG_CMU_UNPARSED, NG_RC_EXCESS},
        {"report over 1024 bytes", kilo, TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
        {"six supplemental reports", "001C 1532 067D 10086047 0303 01 0303 02 0303 03 0303 04 0303 05 0303 06",
         TS_MSG_CMU_UNPARSED, NG_RC_EXCESS},
        {"unit of 3 bytes", "0003 15", TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
        // Refused after its report code was read: sense_code holds that code.
        {"report in segments", "800A 1532 067D 10086047", TS_MSG_INCOMPLETE, 0x10086047},
    };
    for (const bad_report& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that differs from the codes expected here, so a sense code that was never
        // written shows up as such.
        common->sense_code = 0xDEADBEEF;
        const size_t from = log_size();
        EXPECT_EQ(snacr(hex(c.unit)), TC_PARSE_ERROR);
        EXPECT_TRUE(logged_since(from, c.message)) << log_since(from);
        EXPECT_EQ(common->sense_code, c.sense ? c.sense : 0xDEADBEEF);
    }
}

// ---------------------------------------------------------------- RAMU and date-times

TEST_F(parse_test, ramu_with_a_9_and_an_11_byte_reset_time) {
    EXPECT_EQ(cmu(hex("0015 1586 0603 00000001 0B09 07D0 02 1D 17 3B 3B 63 E9")), TC_GOT_RAMU);
    EXPECT_EQ(common->mu_id, 1);
    // The nine values are year, month, day, hour, minute, second, hundredths and the zone's hours
    // and minutes. X'07D0' is 2000, X'1D' is 29 and X'63' is 99; the closing X'E9' is an EBCDIC Z,
    // for UTC, and leaves the zone at zero.
    const int16_t leap_day[9] = {2000, 2, 29, 23, 59, 59, 99, 0, 0};
    EXPECT_EQ(std::memcmp(ws->ts.ramu_reset_time, leap_day, sizeof leap_day), 0);

    EXPECT_EQ(cmu(hex("0017 1586 0603 00000100 0D09 07E9 0C 1F 0A 1E 00 00 60 05 1E")), TC_GOT_RAMU);
    EXPECT_EQ(common->mu_id, 0x100);
    // X'60' is the EBCDIC minus sign and applies to both zone values, so 05 1E becomes -5 and -30.
    const int16_t west[9] = {2025, 12, 31, 10, 30, 0, 0, -5, -30};
    EXPECT_EQ(std::memcmp(ws->ts.ramu_reset_time, west, sizeof west), 0);

    // A 10-byte value ending in a sign without the zone is refused.
    const size_t from = log_size();
    EXPECT_EQ(cmu(hex("0016 1586 0603 00000001 0C09 07E9 0C 1F 0A 1E 00 00 4E 01")), TC_PARSE_ERROR);
    EXPECT_TRUE(logged_since(from, TS_MSG_BAD_RESET_TIME)) << log_since(from);
}

TEST_F(parse_test, date_time_values_are_checked_field_by_field) {
    struct dt_case {
        const char* name;
        const char* value;
        uint16_t result;
        int16_t zone_hours, zone_minutes;
    };
    // The byte behind the hundredths is EBCDIC: E9 is Z, 4E plus and 60 minus. Z is accepted with
    // 9, 10 or 11 bytes, while a sign needs all 11, because hours and minutes must follow it. The
    // range rows step just outside a limit, such as X'18' for hour 24 and X'3C' for minute 60; the
    // highest time of day, 23:59:59.99, is accepted in the RAMU test above.
    const dt_case cases[] = {
        {"UTC in 9 bytes", "07D0 01 01 00 00 00 00 E9", 0, 0, 0},
        {"UTC in 10 bytes", "07D0 01 01 00 00 00 00 E9 00", 0, 0, 0},
        {"UTC in 11 bytes ignores the rest", "07D0 01 01 00 00 00 00 E9 05 05", 0, 0, 0},
        {"plus one hour", "07D0 01 01 00 00 00 00 4E 01 00", 0, 1, 0},
        {"minus 5:30", "07D0 01 01 00 00 00 00 60 05 1E", 0, -5, -30},
        {"plus 23:59", "07D0 01 01 00 00 00 00 4E 17 3B", 0, 23, 59},
        {"29 February 2000", "07D0 02 1D 00 00 00 00 E9", 0, 0, 0},
        {"29 February 2100", "0834 02 1D 00 00 00 00 E9", 0, 0, 0},
        {"29 February 2001", "07D1 02 1D 00 00 00 00 E9", 1, 0, 0},
        {"31 April", "07D1 04 1F 00 00 00 00 E9", 1, 0, 0},
        {"day 0", "07D1 01 00 00 00 00 00 E9", 1, 0, 0},
        {"month 0", "07D1 00 01 00 00 00 00 E9", 1, 0, 0},
        {"month 13", "07D1 0D 01 00 00 00 00 E9", 1, 0, 0},
        {"hour 24", "07D1 01 01 18 00 00 00 E9", 1, 0, 0},
        {"minute 60", "07D1 01 01 00 3C 00 00 E9", 1, 0, 0},
        {"second 60", "07D1 01 01 00 00 3C 00 E9", 1, 0, 0},
        {"hundredths 100", "07D1 01 01 00 00 00 64 E9", 1, 0, 0},
        {"zone 24 hours", "07D1 01 01 00 00 00 00 4E 18 00", 1, 0, 0},
        {"zone 60 minutes", "07D1 01 01 00 00 00 00 60 00 3C", 1, 0, 0},
        {"plus in 10 bytes", "07D1 01 01 00 00 00 00 4E 01", 1, 0, 0},
        {"minus in 9 bytes", "07D1 01 01 00 00 00 00 60", 1, 0, 0},
        {"unknown sign byte", "07D1 01 01 00 00 00 00 40 01 00", 1, 0, 0},
        {"8 bytes", "07D1 01 01 00 00 00 00", 1, 0, 0},
        {"12 bytes", "07D1 01 01 00 00 00 00 4E 01 00 00", 1, 0, 0},
    };
    for (const dt_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> v = hex(c.value);
        int16_t out[9] = {};
        // The output is looked at only after the result has proved right, and only for accepted
        // values; a refusal promises nothing about what is in out.
        ASSERT_EQ(ts_get_datetime(ws, v.data(), static_cast<uint16_t>(v.size()), out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out[7], c.zone_hours);
            EXPECT_EQ(out[8], c.zone_minutes);
            // The year is the one field of two bytes, high byte first, so X'07D0' must come out as
            // 2000 and not byte-swapped.
            EXPECT_EQ(static_cast<uint16_t>(out[0]), zeltest::raw::of(v).be16(0));
        }
    }
}

// ---------------------------------------------------------------- malformed units

struct parse_malformed : parse_test, ::testing::WithParamInterface<malformed> {};

TEST_P(parse_malformed, gives_a_parse_error) {
    const malformed& c = GetParam();
    common->sense_code = 0xDEADBEEF;
    const size_t from = log_size();
    EXPECT_EQ(cmu(hex(c.unit)), TC_PARSE_ERROR);
    EXPECT_TRUE(logged_since(from, c.message)) << log_since(from);
    // A zero in the table means that the unit is refused with a message only, and the marker set
    // above must still be there.
    EXPECT_EQ(common->sense_code, c.sense ? c.sense : 0xDEADBEEFu);
    if (c.sense != 0) {
        // The library's report sits in snacr_buf with its code at bytes 6 to 9.
        ASSERT_GE(common->snacr_len, 10);
        // Offset 2 lies behind the report's own two-byte length. Ten bytes are the least a report
        // with a code can have: length, X'1532', X'067D' and the four bytes of the code.
        EXPECT_EQ(zeltest::raw::of(common->snacr_buf, common->snacr_len).be16(2), 0x1532);
    }
}

INSTANTIATE_TEST_SUITE_P(units, parse_malformed, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<malformed>& info) {
                             // GoogleTest takes only letters, digits and underscores in the name
                             // of a parameterized test, so each other character becomes an
                             // underscore. The results must also be unique: two entries of
                             // kMalformed whose names differ only in punctuation would collide.
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return n;
                         });

}  // namespace
