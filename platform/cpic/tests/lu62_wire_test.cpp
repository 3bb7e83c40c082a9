// The emulated LU 6.2's checks of what comes from the other end: frame
// headers and the attach's fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cpic/lu62_wire.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(lu62_wire, HeadersAreCheckedBeforeUse) {
    struct header_case {
        const char* name;
        std::vector<uint8_t> header;
        bool ok;
    };
    const header_case cases[] = {
        {"data of 4 bytes", bytes({3, 0, 0, 0, 0, 0, 0, 4}), true},
        {"data with the send right", bytes({3, 1, 0, 0, 0, 0, 0, 4}), true},
        {"data with the deallocation", bytes({3, 2, 0, 0, 0, 0, 0, 4}), true},
        {"data with both indications", bytes({3, 3, 0, 0, 0, 0, 0, 4}), false},
        {"data without bytes", bytes({3, 0, 0, 0, 0, 0, 0, 0}), false},
        {"data of the largest size", bytes({3, 0, 0, 0, 0, 1, 0, 0}), true},
        {"data one byte larger", bytes({3, 0, 0, 0, 0, 1, 0, 1}), false},
        {"a length with its top bit", bytes({3, 0, 0, 0, 0x80, 0, 0, 4}), false},
        {"non-zero reserved bytes", bytes({3, 0, 0, 1, 0, 0, 0, 4}), false},
        {"type 0", bytes({0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"purged", bytes({8, 0, 0, 0, 0, 0, 0, 0}), true},
        {"purged with a code", bytes({8, 1, 0, 0, 0, 0, 0, 0}), false},
        {"purged with a payload", bytes({8, 0, 0, 0, 0, 0, 0, 1}), false},
        {"type 9", bytes({9, 0, 0, 0, 0, 0, 0, 0}), false},
        {"turn", bytes({4, 0, 0, 0, 0, 0, 0, 0}), true},
        {"turn with a payload", bytes({4, 0, 0, 0, 0, 0, 0, 1}), false},
        {"turn with a code", bytes({4, 1, 0, 0, 0, 0, 0, 0}), false},
        {"request to send", bytes({5, 0, 0, 0, 0, 0, 0, 0}), true},
        {"service error", bytes({6, 2, 0, 0, 0, 0, 0, 0}), true},
        {"error code 3", bytes({6, 3, 0, 0, 0, 0, 0, 0}), false},
        {"timer abend", bytes({7, 3, 0, 0, 0, 0, 0, 0}), true},
        {"deallocation code 4", bytes({7, 4, 0, 0, 0, 0, 0, 0}), false},
        {"refusal 9", bytes({2, 9, 0, 0, 0, 0, 0, 0}), true},
        {"refusal 4", bytes({2, 4, 0, 0, 0, 0, 0, 0}), false},
        {"attach of a mapped conversation", bytes({1, 1, 0, 0, 0, 0, 0, 9}), false},
        {"a short header", bytes({3, 0, 0, 0, 0, 0, 0}), false},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        lu62::frame_type type{};
        uint8_t code = 0;
        uint32_t length = 0;
        EXPECT_EQ(lu62::check_header(c.header, &type, &code, &length), c.ok);
    }
}

TEST(lu62_wire, AttachFieldsAreBoundedAndRoundTrip) {
    const lu62::attach_fields fields{"SNAD007", "MODE1", "NETC.LU1", ""};
    const std::vector<uint8_t> payload = lu62::encode_attach(fields);
    lu62::attach_fields parsed;
    ASSERT_TRUE(lu62::parse_attach(payload, &parsed));
    EXPECT_EQ(parsed.tp_name, "SNAD007");
    EXPECT_EQ(parsed.mode_name, "MODE1");
    EXPECT_EQ(parsed.lu_name, "NETC.LU1");

    struct attach_case {
        const char* name;
        std::vector<uint8_t> payload;
    };
    std::vector<uint8_t> trailing = payload;
    trailing.push_back(0);
    const attach_case bad[] = {
        {"empty", {}},
        {"a field longer than the payload", bytes({7, 'S', 'N'})},
        {"a mode of 9 characters", lu62::encode_attach({"SNAD007", "MODE12345", "NETC.LU1", ""})},
        {"an LU name of 18 characters", lu62::encode_attach({"SNAD007", "MODE1", "NETCCCCCCC.LU12345", ""})},
        {"no TP name", lu62::encode_attach({"", "MODE1", "NETC.LU1", ""})},
        {"no mode", lu62::encode_attach({"SNAD007", "", "NETC.LU1", ""})},
        {"a blank in a name", lu62::encode_attach({"SNAD 07", "MODE1", "NETC.LU1", ""})},
        {"bytes after the fields", trailing},
    };
    for (const attach_case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(lu62::parse_attach(c.payload, &parsed));
    }

    std::vector<uint8_t> back;
    ASSERT_TRUE(lu62::from_hex(lu62::to_hex(payload), &back));
    EXPECT_EQ(back, payload);
    EXPECT_FALSE(lu62::from_hex("0G", &back));
    EXPECT_FALSE(lu62::from_hex("012", &back));
}

}  // namespace
