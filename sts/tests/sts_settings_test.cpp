// The STS task's settings and record checks, called directly.
#include <gtest/gtest.h>

#include <cstring>

#include "sts/moxsvmln.h"

namespace {

// The total delay is three quarters of the idle base in whole numbers: 60 gives 45, 10 gives 7 and
// 1 gives 0. It also caps the loop delay, which is in milliseconds: 9000 with an idle base of 10
// becomes 7000.
TEST(sts_poll_settings, read_sts_perm_conn_and_the_idle_base) {
    struct {
        const char* perm_conn;
        uint32_t idle_base;
        uint16_t no_loop, loop_delay, total_delay;
    } cases[] = {
        {nullptr, 10, 0, 0, 0},       {"400", 60, 1, 3000, 45},     {"abc", 60, 1, 3000, 45},
        {"", 60, 1, 3000, 45},        {"500", 60, 1, 3000, 45},     {"501", 60, 1, 501, 45},
        {" +800x", 60, 1, 800, 45},   {"-900", 60, 1, 3000, 45},    {"9000", 10, 1, 7000, 7},
        {"400", 1, 1, 0, 0},          {"65535", 100, 1, 65535, 75},
        // Past 16 bits the delay stays at its largest instead of wrapping (to 0 for 65536).
        {"65536", 100, 1, 65535, 75}, {"70000", 100, 1, 65535, 75}, {"99999999999999999999", 100, 1, 65535, 75},
        {"400", 0x10000 + 10, 1, 3000, 7},   // the low 16 bits of the idle base
    };
    for (const auto& c : cases) {
        // Starting from 9 shows that each result is written, also in the unset case, where all
        // three must become 0.
        uint16_t no_loop = 9, loop_delay = 9, total_delay = 9;
        sts_poll_settings(c.perm_conn, c.idle_base, &no_loop, &loop_delay, &total_delay);
        EXPECT_EQ(no_loop, c.no_loop) << (c.perm_conn ? c.perm_conn : "unset");
        EXPECT_EQ(loop_delay, c.loop_delay) << (c.perm_conn ? c.perm_conn : "unset") << " " << c.idle_base;
        EXPECT_EQ(total_delay, c.total_delay) << (c.perm_conn ? c.perm_conn : "unset") << " " << c.idle_base;
    }
}

// The length field has 16 bits and includes the 32 header bytes: 0xFFFF - 32 just fits as 0xFFFF,
// while one byte more would need 0x10000.
TEST(sts_fill_send_header, refuses_a_record_whose_length_does_not_fit_the_header) {
    const uint8_t handle[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t header[32];
    std::memset(header, 0xEE, sizeof header);
    ASSERT_TRUE(sts_fill_send_header(header, handle, 0xFFFF - 32));
    EXPECT_EQ(header[2] | header[3] << 8, 0xFFFF);
    EXPECT_EQ(header[0] | header[1] << 8, RB_REQ_SEND);
    EXPECT_EQ(std::memcmp(header + 8, handle, 8), 0);
    EXPECT_EQ(header[4], 0xEE);   // reserved bytes are left alone
    EXPECT_EQ(header[27], 0);
    EXPECT_EQ(header[28] | header[29] << 8, 1);
    // Filled afresh, so that the last check can tell that a refusal leaves the header untouched.
    std::memset(header, 0xEE, sizeof header);
    EXPECT_FALSE(sts_fill_send_header(header, handle, 0xFFFF - 31));
    EXPECT_FALSE(sts_fill_send_header(header, handle, 0x10000));
    EXPECT_EQ(header[2], 0xEE);
}

}  // namespace
