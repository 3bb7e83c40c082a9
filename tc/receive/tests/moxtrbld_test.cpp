// The control MUs the receive engine sends, against bytes written by hand
// from their layouts: every CRMU state with and without MU_ID and terminate
// bit, the SUSPENDED forms with and without last byte, REMUs with short and
// full names and the longest report that fits, RAMUs with each reset-time
// length; and the inputs that must end the task instead of sending garbage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tc/receive/moxtrbld.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"

namespace {

using namespace rcv_feed;

// Passed as last_byte to say that no last byte is known, so the CRMU leaves out its 0A05
// structure. Zero cannot serve for this, because "suspended, last byte 0" must still send the
// structure. The largest value sent as a real byte is therefore 0xFFFFFFFE.
constexpr uint32_t kNoByte = 0xFFFFFFFF;

// The buffer has 16 bytes more than TC_CMU_MAX, so an overrun lands in memory the test owns and
// shows as a changed 0xEE fill byte.
struct builder_test : rcv_parse_fixture {
    uint8_t buffer[TC_CMU_MAX + 16];
    uint16_t length = 0;

    void SetUp() override {
        rcv_parse_fixture::SetUp();
        std::memset(buffer, 0xEE, sizeof buffer);
    }
    bytes built() const { return bytes(buffer, buffer + length); }
    // Nothing past the unit was touched.
    bool tail_untouched() const {
        // Starts at the length the builder reported, so a length that is too short fails here as
        // well as a stray write.
        for (size_t i = length; i < sizeof buffer; ++i)
            if (buffer[i] != 0xEE) return false;
        return true;
    }
};

// Each expected unit opens with its own total length. With last byte: 4 header + 3 status + 6
// MU_ID + 4 instance + 4 last structure + 10 last byte = 31 = 001F. Without the last byte it is 21
// = 0015, outside SUSPENDED 17 = 0011, and with MU_ID 0 only 7. The terminate bit adds 0x10 to the
// status byte, so completed goes from 03 to 13 and purged from 80 to 90.
TEST_F(builder_test, crmu_bytes_for_every_state_terminate_bit_and_restart_point) {
    struct case_t {
        const char* name;
        int32_t mu_id;
        int16_t instance;
        uint16_t terminate;
        uint16_t state;
        uint16_t last_structure;
        uint32_t last_byte;
        const char* expected;
    } cases[] = {
        {"quiesce", 0, 0, 1, 0, 0, 0, "0007 157A 0301 10"},
        {"no MU_ID ignores the state", 0, 3, 0, 7, 0x1573, 12, "0007 157A 0301 00"},
        {"not received", 9, 1, 0, 1, 0, 0, "0011 157A 0301 00 0603 00000009 0406 0001"},
        {"in transit", 9, 1, 0, 2, 0, 0, "0011 157A 0301 01 0603 00000009 0406 0001"},
        {"completed", 5, 1, 0, 9, 0, 0, "0011 157A 0301 03 0603 00000005 0406 0001"},
        {"terminated", 9, 1, 0, 10, 0, 0, "0011 157A 0301 05 0603 00000009 0406 0001"},
        {"purged", 9, 1, 0, 4, 0, 0, "0011 157A 0301 80 0603 00000009 0406 0001"},
        {"completed, terminate", 5, 1, 1, 9, 0, 0, "0011 157A 0301 13 0603 00000005 0406 0001"},
        {"terminated, terminate", 9, 1, 1, 10, 0, 0, "0011 157A 0301 15 0603 00000009 0406 0001"},
        {"purged, terminate", 9, 1, 1, 4, 0, 0, "0011 157A 0301 90 0603 00000009 0406 0001"},
        {"not received, terminate", 9, 1, 1, 1, 0, 0, "0011 157A 0301 10 0603 00000009 0406 0001"},
        {"restart point ignored out of SUSPENDED", 9, 1, 0, 9, 0x1573, 300,
         "0011 157A 0301 03 0603 00000009 0406 0001"},
        {"suspended with last byte", 5, 2, 0, 3, 0x1573, 300,
         "001F 157A 0301 02 0603 00000005 0406 0002 0404 1573 0A05 00000000 0000012C"},
        {"suspended, last byte 0", 5, 2, 0, 3, 0x1574, 0,
         "001F 157A 0301 02 0603 00000005 0406 0002 0404 1574 0A05 00000000 00000000"},
        {"suspended without last byte", 5, 2, 0, 3, 0x1572, kNoByte,
         "0015 157A 0301 02 0603 00000005 0406 0002 0404 1572"},
        {"suspended, terminate", 5, 2, 1, 3, 0x1573, kNoByte, "0015 157A 0301 12 0603 00000005 0406 0002 0404 1573"},
        {"large MU_ID, negative instance, large byte", 0x7FFFFFFF, -1, 0, 3, 0x1574, 0xFFFFFFFE,
         "001F 157A 0301 02 0603 7FFFFFFF 0406 FFFF 0404 1574 0A05 00000000 FFFFFFFE"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Refilled for each case, since a 31-byte unit would leave its end behind a following
        // 21-byte one and fail the tail check.
        std::memset(buffer, 0xEE, sizeof buffer);
        length = 0;
        EXPECT_EQ(tr_build_crmu(ws, &length, buffer, c.mu_id, c.instance, c.terminate, c.state, c.last_structure,
                                c.last_byte),
                  0);
        EXPECT_EQ(built(), hex(c.expected));
        EXPECT_TRUE(tail_untouched());
    }
}

// All these calls carry MU_ID 5. With MU_ID 0 the state is not looked at, which is why state 0 is
// valid in the quiesce case above.
TEST_F(builder_test, crmu_with_a_state_it_cannot_report_ends_the_task) {
    for (uint16_t state : {0, 5, 6, 7, 8, 11, 0xFFFF}) {
        SCOPED_TRACE(state);
        // Taken before the exit test, so that only records written by this state's run can match.
        // The task ends with exit code 0, so the log record is what tells this ending from an
        // ordinary one.
        const size_t mark = log_size();
        EXPECT_EXIT(tr_build_crmu(ws, &length, buffer, 5, 1, 0, state, 0, 0), ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(logged_since(mark, 35845, "function tr_build_crmu, module moxtrbld")) << log_since(mark);
    }
}

// Local names as the control segment holds them: 8 bytes each, NUL-padded.
struct names_t {
    // Zeroed first because the copies bring no NUL of their own. A name of 8 characters fills its
    // half without a terminator, and a longer one would run out of its half.
    char bytes[16] = {};
    names_t(const std::string& rgn, const std::string& ren) {
        std::memcpy(bytes, rgn.data(), rgn.size());
        std::memcpy(bytes + 8, ren.data(), ren.size());
    }
};

// The unit's leading length leaves out the report that follows it, while the returned length
// counts both: 001D is 29, but with the 10-byte report 39 bytes are built. Names go in without
// padding and come out in EBCDIC with their real lengths, so NETA becomes 0601 D5C5E3C1.
TEST_F(builder_test, remu_bytes_with_and_without_mu_id_and_names_of_each_length) {
    const bytes report = hex("000A 1532 067D 10030000");
    // The longest report a REMU with MU_ID and two 8-byte names can carry:
    // 39 + 61 = 100 bytes.
    bytes longest = hex("003D 1532 067D 10190001");
    // Keeps the 10 header bytes and pads with 0x5A up to the 61 (003D) that the header declares;
    // change both together.
    longest.resize(61, 0x5A);
    const names_t full("NETWORK1", "NODENAM2"), short_names("NETA", "NODEA"), one("N", "ABCDEFGH");
    // Starts with the key byte of the names structure; its length byte, also 16, stands at the end
    // of the string put before it. 2 + 10 + 10 = 22 = 0x16.
    const char* const kFull = "16 0A01 D5C5E3E6D6D9D2F1 0A02 D5D6C4C5D5C1D4F2";
    struct case_t {
        const char* name;
        int32_t mu_id;
        int16_t instance;
        uint8_t retry;
        const names_t* names;
        const bytes* report;
        std::string expected;
    } cases[] = {
        {"no MU_ID, full names", 0, 0, 1, &full, &report, std::string("001D 1577 0301 01 16") + kFull + "000A 1532 067D 10030000"},
        {"MU_ID, full names", 7, 3, 3, &full, &report,
         std::string("0027 1577 0301 03 0603 00000007 0406 0003 16") + kFull + "000A 1532 067D 10030000"},
        {"short names", 0, 0, 2, &short_names, &report,
         "0016 1577 0301 02 0F 16 0601 D5C5E3C1 0702 D5D6C4C5C1 000A 1532 067D 10030000"},
        {"one-letter RGN", 7, -2, 2, &one, &report,
         "0020 1577 0301 02 0603 00000007 0406 FFFE 0F 16 0301 D5 0A02 C1C2C3C4C5C6C7C8 000A 1532 067D 10030000"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(buffer, 0xEE, sizeof buffer);
        length = 0;
        EXPECT_EQ(tr_build_remu(ws, &length, buffer, c.mu_id, c.instance, c.retry, c.names->bytes, c.report->data(),
                                static_cast<uint16_t>(c.report->size()), 0x10030000),
                  0);
        EXPECT_EQ(built(), hex(c.expected.c_str()));
        EXPECT_TRUE(tail_untouched());
    }

    // The longest: exactly the 100 bytes of a queue entry.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(tr_build_remu(ws, &length, buffer, 7, 3, 3, full.bytes, longest.data(), 61, 0x10190001), 0);
    // Stops the test on a wrong length, because built() uses it to decide how much of the buffer
    // to read.
    ASSERT_EQ(length, 100);
    bytes expected = hex((std::string("0027 1577 0301 03 0603 00000007 0406 0003 16") + kFull).c_str());
    expected.insert(expected.end(), longest.begin(), longest.end());
    EXPECT_EQ(built(), expected);
    EXPECT_TRUE(tail_untouched());
}

// With MU_ID and full names the unit takes 39 bytes, so a 62-byte report makes 101, one more than
// fits. An empty report ends the task too.
TEST_F(builder_test, remu_that_cannot_be_sent_whole_ends_the_task_before_writing_past_the_unit) {
    const names_t full("NETWORK1", "NODENAM2");
    bytes too_long = hex("003E 1532 067D 10190001");
    too_long.resize(62, 0x5A);
    const size_t mark = log_size();
    EXPECT_EXIT(tr_build_remu(ws, &length, buffer, 7, 3, 3, full.bytes, too_long.data(), 62, 0x10190001),
                ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged_since(mark, 35845, "function tr_build_remu, module moxtrbld")) << log_since(mark);
    const bytes report = hex("000A 1532 067D 10030000");
    EXPECT_EXIT(tr_build_remu(ws, &length, buffer, 7, 3, 3, full.bytes, report.data(), 0, 0x10030000),
                ::testing::ExitedWithCode(0), "");
    // Without the MU_ID the same 62-byte report fits (29 + 62).
    EXPECT_EQ(tr_build_remu(ws, &length, buffer, 0, 0, 1, full.bytes, too_long.data(), 62, 0x10190001), 0);
    EXPECT_EQ(length, 91);
    EXPECT_TRUE(tail_untouched());
}

TEST_F(builder_test, ramu_echoes_the_reset_time_of_each_length) {
    // The same decoded time goes with every case, yet the expected bytes follow the raw text unit:
    // the first case sends only the EBCDIC digits 20261216, with no time of day.
    const ds_date_time decoded{2026, 12, 16, 21, 30, 5, 7, 1, 0};
    struct case_t {
        int32_t next;
        const char* time;
        const char* expected;
    } cases[] = {
        {1, "F2F0F2F6 F1F2F1F6", "0014 1586 0603 00000001 0A09 F2F0F2F6F1F2F1F6"},
        {1, "07EA 0C10 151E 0507 00", "0015 1586 0603 00000001 0B09 07EA0C10151E050700"},
        {0x12345678, "07EA 0C10 151E 0507 004E", "0016 1586 0603 12345678 0C09 07EA0C10151E0507004E"},
        {1, "07EA 0C10 151E 0507 4E 0100", "0017 1586 0603 00000001 0D09 07EA0C10151E05074E0100"},
    };
    // Unit length is 4 header + 6 for the number + 2 + the time's own length, so times of 8 to 11
    // bytes give 0014 to 0017.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.expected);
        std::memset(buffer, 0xEE, sizeof buffer);
        const bytes time = hex(c.time);
        EXPECT_EQ(tr_build_ramu(ws, &length, buffer, c.next, decoded, time.data(), static_cast<uint16_t>(time.size())),
                  0);
        EXPECT_EQ(built(), hex(c.expected));
        EXPECT_TRUE(tail_untouched());
    }
}

}  // namespace
