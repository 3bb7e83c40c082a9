// Timers, the product's signal words and injected allocation failures.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"
#include "platform/zelco/clock.h"
#include "zelco.h"

namespace {

TEST(co_start_timer, a_timer_expires_only_after_its_seconds) {
    void* ws = co_init_task("zelsts", 16, 0);
    // A timer of 0 seconds has expired at once, while one of an hour has not.
    EXPECT_NE(co_test_timer(ws, co_start_timer(ws, 0)), 0);
    EXPECT_EQ(co_test_timer(ws, co_start_timer(ws, 3600)), 0);
    // Timer values wrap: an expiry just past the wrap is still ahead.
    EXPECT_EQ(co_test_timer(ws, co_start_timer(ws, 0) + 0x7FFFFFFFu), 0);
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

TEST(co_get_signal, reads_the_products_signal_word_absent_is_0) {
    zeltest::temp_node node;
    void* ws = co_init_task("zelsts", 16, 0);
    // Any value but 0 will do: it shows that the call itself stores 0 when the signal file is
    // absent.
    uint16_t value = 9;
    EXPECT_EQ(co_get_signal(ws, 2, &value), 0);
    EXPECT_EQ(value, 0);
    std::filesystem::create_directories(node.path("signal"));
    // The signal number is the file's name and the value is its text; the newline after the digit
    // must not disturb the reading.
    std::ofstream(node.path("signal/2")) << "3\n";
    EXPECT_EQ(co_get_signal(ws, 2, &value), 0);
    EXPECT_EQ(value, 3);
    EXPECT_NE(co_get_signal(ws, 16, &value), 0);
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

// The fake clock's start is read once per process: each case runs in a
// fresh child that reads it for the first time.
TEST(fake_clock, a_start_outside_the_years_it_counts_is_refused_naming_it) {
    // The threadsafe style starts the test program anew for each death test. A plain fork would
    // inherit a clock start that an earlier test had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first value fits 64 bits as seconds, but times 1000 it is 9.3e18, above the signed limit
    // of about 9.22e18. The second does not fit even as seconds. The last is one second past the
    // end of the year 9999 in UTC.
    for (const char* bad : {"9300000000000000", "99999999999999999999", "-1", "12x", "253402300800"}) {
        SCOPED_TRACE(bad);
        // The child reaches _Exit(0) only if the value was accepted, and exit code 0 then fails
        // the expected 2.
        EXPECT_EXIT(
            {
                setenv("ZEL_FAKE_CLOCK", bad, 1);
                static_cast<void>(zelco::clock_wall_ms());
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(2), std::string("ZEL_FAKE_CLOCK=") + bad + " is not a second");
    }
    // The last second of the year 9999 is still accepted. The child can report only through its
    // exit code, so the comparison is made there.
    EXPECT_EXIT(
        {
            setenv("ZEL_FAKE_CLOCK", "253402300799", 1);
            std::_Exit(zelco::clock_wall_ms() == 253402300799000 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(co_malloc, fails_the_named_call_of_a_tag_when_a_test_asks) {
    // Calls are counted by tag: the second TESTTAG call fails, and the third succeeds again
    // because the entry names one call, not all from there on.
    setenv("ZEL_CO_MALLOC_FAIL", "TESTTAG:2,OTHER:1", 1);
    void* ws = co_init_task("zelsts", 16, 0);
    void* first = co_malloc(ws, 10, 1, "TESTTAG");
    void* second = co_malloc(ws, 10, 1, "TESTTAG");
    void* third = co_malloc(ws, 10, 1, "TESTTAG");
    // Cleared before the checks so that later allocations in this process are not made to fail.
    unsetenv("ZEL_CO_MALLOC_FAIL");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    co_free_int(ws, first, "test");
    co_free_int(ws, third, "test");
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

}  // namespace
