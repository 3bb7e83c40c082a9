// Error action and report-code classification, on a real node: the registry
// entry, the transmission entry and the retry limit live in its segments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tc/common/moxtuerr.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/formats/ds_control_block.h"
#include "tests/support/node_fixture.h"

namespace {

// ---------------------------------------------------------------- the report-code table

constexpr uint16_t I = 0;   // impossible for that side and place

struct code_case {
    uint32_t code;
    // The order of these members fixes the meaning of the positional initializers in kTable, so
    // swapping two of them would silently change every row.
    uint16_t send_local, receive_local, send_remote, receive_remote;
};

// Every code of the classification table, one line each, ranges written out.
constexpr code_case kTable[] = {
    {0x08120011, 37, 37, 37, 37},
    {0x085E0001, 37, 37, 37, 37},
    {0x10086046, 37, 37, 37, 37},
    {0x10086047, 37, 37, 37, 37},
    {0x10086048, 37, 37, 37, 37},
    {0x085C0000, 36, 37, 37, 37},
    {0x085C0001, 36, 37, 37, 37},
    {0x100B0001, 37, 35, 35, 35},
    {0x100B0002, 37, 35, 35, 35},
    {0x100B0003, 37, 35, 35, 35},
    {0x100B0004, 37, 35, 35, 35},
    {0x100B0005, 37, 35, 35, 35},
    {0x100B0006, 37, 35, 35, 35},
    {0x100B0007, 37, 35, 35, 35},
    {0x100B0008, 37, 35, 35, 35},
    {0x100B0009, 37, 35, 35, 35},
    {0x100B000A, 37, 35, 35, 35},
    {0x100B000B, 37, 35, 35, 35},
    {0x100B000C, 37, 35, 35, 35},
    {0x100B000D, 37, 35, 35, 35},
    {0x100B000E, 37, 35, 35, 35},
    {0x100B000F, 37, 35, 35, 35},
    {0x100B0010, 37, 35, 35, 35},
    {0x100B0011, 37, 35, 35, 35},
    {0x100B0012, 37, 35, 35, 35},
    {0x100B0013, 37, 35, 35, 35},
    {0x100B0014, 37, 35, 35, 35},
    {0x100C0001, 37, 35, 37, I},
    {0x08790001, 35, 36, 36, 35},
    {0x08790002, 35, 35, 36, 35},
    {0x08A60001, 35, 35, 36, 35},
    {0x10030000, 35, 35, 35, 35},
    {0x801C0001, 35, 35, 35, I},
    {0x085D0004, 35, 35, I, I},
    {0x100F0001, 35, 35, I, I},
    {0x085A0000, I, 35, 37, 35},
    {0x085E0002, I, I, 36, 35},
    {0x085B0001, I, 35, 35, I},
    {0x085B0002, I, 35, 35, I},
    {0x085D0001, I, 35, 35, I},
    {0x10030016, I, 35, 35, I},
    {0x10030017, I, 35, 35, I},
    {0x10030018, I, 35, 35, I},
    {0x10030019, I, 35, 35, I},
    {0x1003001F, I, 35, 35, I},
    {0x085C0002, I, 36, 36, I},
    {0x085D0002, I, 36, 36, I},
    {0x10180001, I, 36, 36, I},
    {0x10180002, I, 36, 36, I},
    {0x10180004, I, 36, 36, I},
    {0x10190001, I, 36, 36, I},
    {0x10190002, I, 36, 36, I},
    {0x10190003, I, 36, 36, I},
    {0x085D0005, I, 36, I, I},
    {0x10180005, I, 36, I, I},
    {0x100E0002, I, I, 35, I},
    {0x100E0003, I, I, 35, I},
    {0x80190001, I, I, 35, I},
    {0x80190002, I, I, 35, I},
    {0x80190004, I, I, 35, I},
};
// Ties the table to its intended size, so a row lost or added by accident stops the build instead
// of changing the coverage unnoticed.
static_assert(std::size(kTable) == 60);

// Couples the side and place passed to map_code with the member that holds the answer. The pointer
// to member lets one loop read all four columns of a row.
struct column {
    int16_t side, place;
    uint16_t code_case::*expected;
};
// Each line must name the member that belongs to its side and place. The order of the lines is
// free, because the tests reach the expected value through the pointer.
constexpr column kColumns[] = {
    {TU_SIDE_SEND, TU_PLACE_LOCAL, &code_case::send_local},
    {TU_SIDE_RECEIVE, TU_PLACE_LOCAL, &code_case::receive_local},
    {TU_SIDE_SEND, TU_PLACE_REMOTE, &code_case::send_remote},
    {TU_SIDE_RECEIVE, TU_PLACE_REMOTE, &code_case::receive_remote},
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Pads to eight lower-case digits, as the log messages print a code: 0x085D0004 becomes 085d0004.
// The buffer needs nine bytes with the terminator and has sixteen.
std::string hex8(uint32_t code) {
    char s[16];
    std::snprintf(s, sizeof s, "%08x", code);
    return s;
}

// ---------------------------------------------------------------- fixture

constexpr uint16_t kRetryLimit = 3;   // CONN0 of the small node
constexpr uint16_t DS_ENTRY_DISTRIBUTION = static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
constexpr uint16_t DS_ENTRY_REPORT = static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT);

// Each test gets a new fixture object, so its node, workspace and log position start afresh. SetUp
// does not attach a task because the direction differs by test: a test calls attach first, and
// send_distribution after it where a transmission entry is needed.
struct error_action_test : ::testing::Test {
    zeltest::temp_node node;
    tws* ws = nullptr;
    // Length of the log, in bytes, at the last new_log call.
    std::size_t log_seen = 0;

    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        ASSERT_TRUE(zeltest::ensure_lock_owner_segment());
    }
    // Runs even when SetUp or attach has failed, so ws can still be null here.
    void TearDown() override { zeltest::detach_task(ws); }

    // Direction 0 is used by the send side tests and 1 by the receive side tests. The check of the
    // retry limit protects the tests below, whose attempts and instances of 2 and 3 are chosen
    // around a limit of 3.
    void attach(uint16_t dir) {
        ws = zeltest::attach_task(dir, 0);
        ASSERT_NE(ws, nullptr);
        ASSERT_EQ(ws->ctl->conn[0].retry_limit, kRetryLimit);
    }

    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
    // The log lines written since the last call.
    std::string new_log() {
        std::string all = log();
        // substr throws when its start lies beyond the end, so the start is capped at the current
        // length. A log shorter than before then yields an empty string.
        std::string fresh = all.substr(std::min(log_seen, all.size()));
        // Moving the mark makes each line appear in one call's result only, which lets a test
        // match a message to the call that wrote it.
        log_seen = all.size();
        return fresh;
    }

    // A control block as tu_sl_getelt leaves it in the workspace.
    void load_block(uint16_t entry_type) {
        // Any id other than TC_NO_ELEMENT will do here; the receive side test replaces it to show
        // the case of no current entry.
        ws->cur_sl_id = 7;
        // The length has to be set before the memset, which takes its size from it.
        ws->sl_entry_len = DS_CB_HEADER_SIZE;
        std::memset(ws->sl_entry_buf, 0, ws->sl_entry_len);
        // Written after the buffer is cleared, or the type would be wiped again.
        ds_cb(ws->sl_entry_buf)->entry_type = entry_type;
    }

    // Send side: a transmission entry of CONN0 with its distribution's MU_ID
    // assigned (instance 1), both current in the workspace.
    void send_distribution() {
        ASSERT_EQ(tu_muid_reset(ws, 0, 0, ws->table_sema, 1, nullptr), 0);
        // The entry has to exist before the MU_ID is assigned, because its index is passed to
        // tu_muid_assign.
        int32_t tx = zeltest::add_tx_entry(ws, 0, 0, 0);
        ASSERT_GE(tx, 0);
        const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        int32_t mu_id = 0, index = -1;
        ASSERT_EQ(tu_muid_assign(ws, 0, 0, ws->table_sema, tx, 7, key, &mu_id, &index), 0);
        // set_instance finds its entry through mu_id and muid_index, and set_attempts through
        // tx_index, so both helpers need these assignments first.
        ws->mu_id = mu_id;
        ws->muid_index = index;
        ws->tx_index = tx;
        load_block(DS_ENTRY_DISTRIBUTION);
    }
    // MUID_UPD_INSTANCE names the field to change; the rest of the image stays zero. Call
    // send_distribution first, since the entry is found through the workspace.
    void set_instance(int16_t instance) {
        tc_muid_entry image{};
        image.instance = instance;
        ASSERT_EQ(tu_muid_update(ws, 0, 0, ws->table_sema, ws->mu_id, ws->muid_index, MUID_UPD_INSTANCE, &image), 0);
    }
    // Writes the count straight into the transmission entry, so a test can reach the limit without
    // making real attempts.
    void set_attempts(uint16_t attempts) { tc_tx_at(ws, ws->tx_index, "set_attempts", "test")->attempts = attempts; }
};

// ---------------------------------------------------------------- map_code

TEST_F(error_action_test, every_code_of_the_table_classifies_by_side_and_place) {
    ASSERT_NO_FATAL_FAILURE(attach(0));
    // Skips what attaching has logged, so the first comparison sees only what map_code writes.
    new_log();
    for (const code_case& c : kTable) {
        for (const column& col : kColumns) {
            SCOPED_TRACE(hex8(c.code) + " side " + std::to_string(col.side) + " place " + std::to_string(col.place));
            uint16_t expected = c.*col.expected;
            // An impossible combination still returns a usable class, 35, the same as for a code
            // that is not retriable. Only the log tells the two apart.
            EXPECT_EQ(map_code(ws, col.side, col.place, c.code), expected == I ? 35 : expected);
            std::string fresh = new_log();
            if (expected == I) {
                EXPECT_NE(fresh.find("] 40575 ZELTC127W: SNA report code " + hex8(c.code) +
                                     " for connection CONN0 is not possible at place " + std::to_string(col.place) +
                                     " on side " + std::to_string(col.side) + ";"),
                          std::string::npos)
                    << fresh;
            } else {
                EXPECT_EQ(fresh, "");
            }
        }
    }
}

// The gaps inside the listed groups matter as much as the ends: 0x10180003 lies between two known
// codes, and a range check from 0x10180001 to 0x10180005 would wrongly accept it.
TEST_F(error_action_test, a_code_outside_the_table_logs_40574_and_is_not_retriable) {
    ASSERT_NO_FATAL_FAILURE(attach(1));
    new_log();
    // Neighbours of the table's codes and ranges, and the extremes.
    const uint32_t unknown[] = {0x00000000, 0x00000001, 0x08120010, 0x08120012, 0x100B0000, 0x100B0015,
                                0x10086045, 0x10086049, 0x10180003, 0x10190004, 0x80190003, 0xFFFFFFFF};
    for (uint32_t code : unknown) {
        for (const column& col : kColumns) {
            SCOPED_TRACE(hex8(code) + " side " + std::to_string(col.side) + " place " + std::to_string(col.place));
            EXPECT_EQ(map_code(ws, col.side, col.place, code), 35);
            std::string fresh = new_log();
            EXPECT_NE(fresh.find("] 40574 ZELTC126W: Unknown SNA report code " + hex8(code) +
                                 " for connection CONN0 (place " + std::to_string(col.place) + ", side " +
                                 std::to_string(col.side) + ");"),
                      std::string::npos)
                << fresh;
            // An unknown code must not be reported as an impossible one as well; the two messages
            // exclude each other.
            EXPECT_EQ(fresh.find("40575"), std::string::npos) << fresh;
        }
    }
}

TEST_F(error_action_test, map_code_outside_the_two_sides_and_places_is_a_fatal_internal_error) {
    ASSERT_NO_FATAL_FAILURE(attach(0));
    // EXPECT_EXIT runs the call in a child process, so the test itself survives the fatal error.
    // The code is a valid one, which leaves the side, 2, as the only bad argument.
    EXPECT_EXIT((void)map_code(ws, 2, TU_PLACE_LOCAL, 0x08120011), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((void)map_code(ws, TU_SIDE_SEND, 0, 0x08120011), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((void)map_code(ws, TU_SIDE_RECEIVE, 3, 0x08120011), ::testing::ExitedWithCode(0), "");
    // The children write to the same log file on disk, so the parent can count one message for
    // each of the three calls.
    EXPECT_EQ(count_of(log(), "] 35845 ZELCO005E: Internal error in function map_code, module moxtuerr"), 3u) << log();
}

// ---------------------------------------------------------------- origins

struct origin_case {
    const char* what;
    uint16_t origin;
    uint32_t sense_code;
    tu_partner_report report;
    uint16_t expected;
};

// Send side, with a distribution whose instance and attempts are far from the
// limit, so the result of the origin comes through unchanged.
TEST_F(error_action_test, send_side_origins) {
    ASSERT_NO_FATAL_FAILURE(attach(0));
    ASSERT_NO_FATAL_FAILURE(send_distribution());
    // SEMU sending reads the send local column, and REMU with retry action 2 the send remote one.
    // Actions 1 and 3 override the table: 0x08120011 has 37 there but gives 35, and 0x08790001 has
    // 36 but gives 37. For X'1572' the third value decides between 36 and 37.
    const origin_case cases[] = {
        {"SEMU sending, restartable", TU_SEMU_SENDING, 0x08120011, {}, 37},
        {"SEMU sending, from the start", TU_SEMU_SENDING, 0x085C0000, {}, 36},
        {"SEMU sending, not retriable", TU_SEMU_SENDING, 0x08790001, {}, 35},
        {"REMU, retry action 1", TU_REMU_RECEIVED, 0x08120011, {1, 0, 0}, 35},
        {"REMU, retry action 2, send remote 37", TU_REMU_RECEIVED, 0x085A0000, {2, 0, 0}, 37},
        {"REMU, retry action 2, send remote 36", TU_REMU_RECEIVED, 0x08790002, {2, 0, 0}, 36},
        {"REMU, retry action 2, send remote 35", TU_REMU_RECEIVED, 0x100B0001, {2, 0, 0}, 35},
        {"REMU, retry action 3", TU_REMU_RECEIVED, 0x08790001, {3, 0, 0}, 37},
        {"REMU, retry action 0", TU_REMU_RECEIVED, 0x08120011, {0, 0, 0}, 35},
        {"REMU, retry action 4", TU_REMU_RECEIVED, 0x08120011, {4, 0, 0}, 35},
        {"CRMU terminated", TU_CRMU_TM_RCVD, 0x08120011, {}, 36},
        {"CRMU suspended, X'1572' partly", TU_CRMU_SP_RCVD, 0, {0, 0x1572, 0}, 36},
        {"CRMU suspended, X'1572' complete", TU_CRMU_SP_RCVD, 0, {0, 0x1572, 0xFFFFFFFF}, 37},
        {"CRMU suspended, X'1573'", TU_CRMU_SP_RCVD, 0, {0, 0x1573, 0}, 37},
        {"CRMU suspended, X'1574'", TU_CRMU_SP_RCVD, 0, {0, 0x1574, 1000}, 37},
        {"CRMU suspended, X'1580'", TU_CRMU_SP_RCVD, 0, {0, 0x1580, 0}, 37},
        {"CRMU suspended, X'157F'", TU_CRMU_SP_RCVD, 0, {0, 0x157F, 0}, 37},
        {"CRMU suspended, X'1571' complete", TU_CRMU_SP_RCVD, 0, {0, 0x1571, 0xFFFFFFFF}, 36},
        {"CRMU suspended, no structure", TU_CRMU_SP_RCVD, 0, {0, 0, 0xFFFFFFFF}, 36},
    };
    new_log();
    for (const origin_case& c : cases) {
        SCOPED_TRACE(c.what);
        // tu_error_action takes the code from the workspace, so it must be stored before the call.
        ws->sense_code = c.sense_code;
        EXPECT_EQ(tu_error_action(ws, c.origin, &c.report), c.expected);
    }
    EXPECT_EQ(new_log(), "");   // retry actions 1 and 3 never consult the table
}

TEST_F(error_action_test, receive_side_origins) {
    ASSERT_NO_FATAL_FAILURE(attach(1));
    // Without a loaded distribution the expected 37s would come back as 36.
    load_block(DS_ENTRY_DISTRIBUTION);
    // REMU sending reads the receive local column and SEMU received the receive remote one. A
    // program error gives 37 whatever the code: 0x08790001 has 36 and 35 in those columns.
    const origin_case cases[] = {
        {"REMU sending, restartable", TU_REMU_SENDING, 0x085C0000, {}, 37},
        {"REMU sending, from the start", TU_REMU_SENDING, 0x08790001, {}, 36},
        {"REMU sending, not retriable", TU_REMU_SENDING, 0x100B0001, {}, 35},
        {"SEMU received, restartable", TU_SEMU_RECEIVED, 0x085C0001, {}, 37},
        {"SEMU received, not retriable", TU_SEMU_RECEIVED, 0x085E0002, {}, 35},
        {"program error", TU_PROG_ERROR, 0x08790001, {}, 37},
    };
    new_log();
    for (const origin_case& c : cases) {
        SCOPED_TRACE(c.what);
        ws->sense_code = c.sense_code;
        EXPECT_EQ(tu_error_action(ws, c.origin), c.expected);
    }
    EXPECT_EQ(new_log(), "");
    // The classification goes through the table: a code impossible for the
    // receive TP, remote, logs 40575.
    ws->sense_code = 0x085D0004;
    EXPECT_EQ(tu_error_action(ws, TU_SEMU_RECEIVED), 35);
    EXPECT_NE(new_log().find("] 40575 ZELTC127W: SNA report code 085d0004 for connection CONN0 is not possible at "
                             "place 2 on side 1;"),
              std::string::npos);
}

// ---------------------------------------------------------------- send side limits

TEST_F(error_action_test, send_side_restart_needs_an_instance_below_the_retry_limit) {
    ASSERT_NO_FATAL_FAILURE(attach(0));
    ASSERT_NO_FATAL_FAILURE(send_distribution());
    const tu_partner_report suspended_in_object{0, 0x1573, 0};
    set_instance(2);
    EXPECT_EQ(tu_error_action(ws, TU_CRMU_SP_RCVD, &suspended_in_object), 37);
    // An instance equal to the limit no longer allows a restart: 3 is not below 3, so 37 drops to
    // 36, a retry from the start.
    set_instance(3);
    EXPECT_EQ(tu_error_action(ws, TU_CRMU_SP_RCVD, &suspended_in_object), 36);
    // With the attempts at the limit too, the retry from the start is also ruled out, and the
    // result becomes 38.
    set_attempts(3);
    EXPECT_EQ(tu_error_action(ws, TU_CRMU_SP_RCVD, &suspended_in_object), 38);
    // The limit is the connection's.
    ws->ctl->conn[0].retry_limit = 4;
    // Instance 3 is below 4 again, so the restart returns although the attempts still stand at 3.
    EXPECT_EQ(tu_error_action(ws, TU_CRMU_SP_RCVD, &suspended_in_object), 37);
    // The instance is compared signed.
    set_instance(-1);
    // Pairs -1 with 65535. If both were compared as 16-bit values of the same signedness they
    // would be equal, and the restart would be refused.
    ws->ctl->conn[0].retry_limit = 0xFFFF;
    EXPECT_EQ(tu_error_action(ws, TU_CRMU_SP_RCVD, &suspended_in_object), 37);
}

TEST_F(error_action_test, send_side_retry_from_the_start_is_exhausted_at_the_attempt_limit) {
    ASSERT_NO_FATAL_FAILURE(attach(0));
    ASSERT_NO_FATAL_FAILURE(send_distribution());
    for (uint16_t attempts : {0, 1, 2}) {
        set_attempts(attempts);
        EXPECT_EQ(tu_error_action(ws, TU_CRMU_TM_RCVD), 36) << attempts;
    }
    // The limit itself already counts as exhausted. 0xFFFF shows that the count is unsigned, since
    // read as -1 it would seem to be below 3.
    for (uint16_t attempts : {3, 4, 0xFFFF}) {
        set_attempts(attempts);
        EXPECT_EQ(tu_error_action(ws, TU_CRMU_TM_RCVD), 38) << attempts;
    }
    // Not retriable stays so whatever the count.
    ws->sense_code = 0x08790001;
    // The attempts are still 0xFFFF from the loop, yet the result is 35 and not 38: the limit
    // applies only to results that would retry.
    EXPECT_EQ(tu_error_action(ws, TU_SEMU_SENDING), 35);
}

TEST_F(error_action_test, send_side_report_is_sent_again_from_the_start) {
    ASSERT_NO_FATAL_FAILURE(attach(0));
    ASSERT_NO_FATAL_FAILURE(send_distribution());
    // Replaces only the loaded block; the transmission entry and the MU_ID stay current.
    load_block(DS_ENTRY_REPORT);
    ws->sense_code = 0x10086047;   // send TP, local: 37; the instance (1) is below the limit
    EXPECT_EQ(tu_error_action(ws, TU_SEMU_SENDING), 36);
    const tu_partner_report suspended_in_object{0, 0x1573, 0};
    EXPECT_EQ(tu_error_action(ws, TU_CRMU_SP_RCVD, &suspended_in_object), 36);
    // The 37 first becomes 36 because a report is loaded, and that 36 then meets the attempt limit
    // and becomes 38.
    set_attempts(3);
    EXPECT_EQ(tu_error_action(ws, TU_SEMU_SENDING), 38);
}

TEST_F(error_action_test, send_side_retry_without_a_transmission_entry_is_a_fatal_internal_error) {
    ASSERT_NO_FATAL_FAILURE(attach(0));
    ASSERT_NO_FATAL_FAILURE(send_distribution());
    ws->tx_index = -1;
    // This origin yields 36, a retry, so the attempts must be read from the transmission entry,
    // and index -1 gives none.
    EXPECT_EXIT((void)tu_error_action(ws, TU_CRMU_TM_RCVD), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("] 35845 ZELCO005E: Internal error in function tu_error_action, module moxtuerr"),
              std::string::npos)
        << log();
    // The error ends the process that hit it without raising the node's shutdown flag.
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
}

// ---------------------------------------------------------------- receive side

TEST_F(error_action_test, receive_side_restarts_only_a_loaded_distribution_and_never_exhausts) {
    ASSERT_NO_FATAL_FAILURE(attach(1));
    ws->sense_code = 0x085C0001;   // receive TP, remote: 37
    struct {
        const char* what;
        uint16_t sl_entry_len, cur_sl_id, entry_type;
        uint16_t expected;
    } const cases[] = {
        {"distribution loaded", DS_CB_HEADER_SIZE, 7, DS_ENTRY_DISTRIBUTION, 37},
        {"report loaded", DS_CB_HEADER_SIZE, 7, DS_ENTRY_REPORT, 36},
        {"no entry loaded", 0, 7, DS_ENTRY_DISTRIBUTION, 36},
        {"no current entry", DS_CB_HEADER_SIZE, TC_NO_ELEMENT, DS_ENTRY_DISTRIBUTION, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comes before the two assignments below, because load_block sets the length and the
        // current id itself and would undo the case's values.
        load_block(c.entry_type);
        ws->sl_entry_len = c.sl_entry_len;
        ws->cur_sl_id = c.cur_sl_id;
        EXPECT_EQ(tu_error_action(ws, TU_PROG_ERROR), c.expected);
        // Both origins start from 37, one fixed and one from the table, so a 36 here comes from
        // the state of the loaded entry.
        EXPECT_EQ(tu_error_action(ws, TU_SEMU_RECEIVED), c.expected);
    }
    // No retry limit on this side: no transmission entry, no 38, no end.
    ws->tx_index = -1;
    ws->sense_code = 0x08790001;   // receive TP, local: 36
    EXPECT_EQ(tu_error_action(ws, TU_REMU_SENDING), 36);
}

// ---------------------------------------------------------------- broken calls

TEST_F(error_action_test, an_unknown_origin_or_a_missing_report_is_a_fatal_internal_error) {
    ASSERT_NO_FATAL_FAILURE(attach(0));
    EXPECT_EXIT((void)tu_error_action(ws, 0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((void)tu_error_action(ws, 8), ::testing::ExitedWithCode(0), "");
    // Both this origin and the suspended CRMU need the partner's report, so leaving out the
    // argument is fatal. A terminated CRMU works without one.
    EXPECT_EXIT((void)tu_error_action(ws, TU_REMU_RECEIVED), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((void)tu_error_action(ws, TU_CRMU_SP_RCVD), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(count_of(log(), "] 35845 ZELCO005E: Internal error in function tu_error_action, module moxtuerr"), 4u)
        << log();
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
}

}  // namespace
