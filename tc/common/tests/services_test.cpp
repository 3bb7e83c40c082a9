// Free tokens, the shutdown flag, date-time comparison and connection lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace {

// Each test gets its own fresh node and a task attached in direction 0, so flags and slots changed
// by one test never reach the next.
struct services_test : zeltest::node_task_test<0> {};

TEST_F(services_test, free_tokens_skip_claimed_slots_and_are_given_back) {
    // Claiming slots 0 to 4 by hand leaves 5 as the lowest free one, which the search must return.
    for (int i = 0; i < 5; ++i) ws->ctl->token[i].in_use = 1;
    ws->conn = 1;
    ASSERT_EQ(tu_get_free_q(ws), 0);
    EXPECT_EQ(ws->token_slot, 5);
    EXPECT_EQ(ws->ctl->token[5].in_use, 1);
    EXPECT_EQ(ws->ctl->token[5].conn, 1);
    EXPECT_TRUE(std::filesystem::exists(node.path("token/ZELTC005")));
    ASSERT_EQ(tu_rel_free_q(ws), 0);
    EXPECT_EQ(ws->ctl->token[5].in_use, 0);
    EXPECT_EQ(ws->ctl->token[5].conn, 1);  // the connection word keeps its value
}

TEST_F(services_test, all_slots_claimed_gives_265) {
    for (auto& slot : ws->ctl->token) slot.in_use = 1;
    EXPECT_EQ(tu_get_free_q(ws), TC_NO_FREE_TOKEN);
}

TEST_F(services_test, the_shutdown_check_ends_the_task_with_40520_once_the_flag_is_set) {
    tu_chk_shutdown(ws);  // flag clear: returns
    // The statement runs in a child process, so the exit does not end the test itself; the log
    // file is then read from the parent.
    EXPECT_EXIT(
        {
            tc_set_shutdown(ws->ctl, 1);
            tu_chk_shutdown(ws);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("] 40520 "), std::string::npos) << log();
}

TEST_F(services_test, shutdown_sets_the_flag_logs_40494_and_ends_with_0) {
    EXPECT_EXIT(tu_shutdown(ws), ::testing::ExitedWithCode(0), "");
    // The child set this flag; the parent sees it because both map the same segment.
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
    EXPECT_NE(log().find("] 40494 "), std::string::npos) << log();
}

TEST_F(services_test, a_fatal_internal_error_logs_35845_and_leaves_the_flag_alone) {
    EXPECT_EXIT(TU_FATAL(ws, "tu_something", "moxtucm2"), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
    EXPECT_NE(log().find("] 35845 ZELCO005E"), std::string::npos) << log();
    EXPECT_NE(log().find("tu_something"), std::string::npos) << log();
}

TEST_F(services_test, comp_time_compares_the_first_seven_fields) {
    // Month and day are larger in a than in b, so only a comparison that starts with the year
    // gives -1.
    tc_date_time a{2000, 12, 31, 10, 0, 0, 0, 1, 0};
    tc_date_time b{2001, 1, 1, 10, 0, 0, 0, 1, 0};
    EXPECT_EQ(tu_comp_time(ws, &a, &b), -1);
    EXPECT_EQ(tu_comp_time(ws, &b, &a), 1);
    tc_date_time c = a;
    // Only the zone differs from a, and 10:00 still compares equal: zones are not converted.
    c.zone_hours = 5;
    c.zone_minutes = 30;
    EXPECT_EQ(tu_comp_time(ws, &a, &c), 0);
}

TEST_F(services_test, find_conn_matches_all_16_bytes_within_the_count) {
    char name[16] = {'C', 'O', 'N', 'N', '1'};
    uint16_t conn = 99;
    EXPECT_EQ(tu_find_conn(ws, name, &conn), 1);
    EXPECT_EQ(conn, 1);
    // CONN1 stays stored at index 1, but a count of 1 limits the search to index 0, and the output
    // keeps its 99.
    ws->ctl->conn_count = 1;
    conn = 99;
    EXPECT_EQ(tu_find_conn(ws, name, &conn), 0);
    EXPECT_EQ(conn, 99);
}

}  // namespace
