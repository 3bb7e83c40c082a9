// Timers, the product's signal words and injected allocation failures.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"
#include "zelco.h"

namespace {

TEST(co_start_timer, a_timer_expires_only_after_its_seconds) {
    void* ws = co_init_task("zelsts", 16, 0);
    EXPECT_NE(co_test_timer(ws, co_start_timer(ws, 0)), 0);
    EXPECT_EQ(co_test_timer(ws, co_start_timer(ws, 3600)), 0);
    // Timer values wrap: an expiry just past the wrap is still ahead.
    EXPECT_EQ(co_test_timer(ws, co_start_timer(ws, 0) + 0x7FFFFFFFu), 0);
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

TEST(co_get_signal, reads_the_products_signal_word_absent_is_0) {
    zeltest::temp_node node;
    void* ws = co_init_task("zelsts", 16, 0);
    uint16_t value = 9;
    EXPECT_EQ(co_get_signal(ws, 2, &value), 0);
    EXPECT_EQ(value, 0);
    std::filesystem::create_directories(node.path("signal"));
    std::ofstream(node.path("signal/2")) << "3\n";
    EXPECT_EQ(co_get_signal(ws, 2, &value), 0);
    EXPECT_EQ(value, 3);
    EXPECT_NE(co_get_signal(ws, 16, &value), 0);
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

TEST(co_malloc, fails_the_named_call_of_a_tag_when_a_test_asks) {
    setenv("ZEL_CO_MALLOC_FAIL", "TESTTAG:2,OTHER:1", 1);
    void* ws = co_init_task("zelsts", 16, 0);
    void* first = co_malloc(ws, 10, 1, "TESTTAG");
    void* second = co_malloc(ws, 10, 1, "TESTTAG");
    void* third = co_malloc(ws, 10, 1, "TESTTAG");
    unsetenv("ZEL_CO_MALLOC_FAIL");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    co_free_int(ws, first, "test");
    co_free_int(ws, third, "test");
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

}  // namespace
