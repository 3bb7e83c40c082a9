// The emulated LU 6.2's checks of what comes from the other end: frame
// headers, the attach's fields, a frame that must come whole in time, and
// addresses.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cpic/lu62_wire.h"
#include "zel_durable.h"

namespace {

// Takes ints so that the tables below can mix numbers and character literals; each one is cut to
// its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// The cases rest on an 8-byte header: byte 0 the type, byte 1 the code, bytes 2 and 3 reserved as
// zero, bytes 4 to 7 the length with its highest byte first. So 0, 1, 0, 0 is 65536, the largest
// length taken, and 0, 1, 0, 1 is 65537, refused. Which codes and lengths pass depends on the
// type: code 3 is good with type 7 but not with type 6.
TEST(lu62_wire, headers_are_checked_before_use) {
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
        // Only the verdict is compared; what check_header puts into type, code and length is not
        // looked at.
        EXPECT_EQ(lu62::check_header(c.header, &type, &code, &length), c.ok);
    }
}

TEST(lu62_wire, attach_fields_are_bounded_and_round_trip) {
    // The fourth field is empty on purpose: unlike the TP name and the mode, it may be, and the
    // attach still parses.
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
    // A good payload with one byte too many: the parser must account for the whole payload, not
    // just find its fields.
    std::vector<uint8_t> trailing = payload;
    trailing.push_back(0);
    // The second case announces a field of 7 characters but carries only 2. The cases for
    // over-long, empty and blank-holding names change one field of the good attach, so that field
    // alone is what makes the parse fail.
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

    // Hex is how an attach payload travels in an environment variable, so it must come back byte
    // for byte. A digit outside the hex range and an odd number of digits are both refused.
    std::vector<uint8_t> back;
    ASSERT_TRUE(lu62::from_hex(lu62::to_hex(payload), &back));
    EXPECT_EQ(back, payload);
    EXPECT_FALSE(lu62::from_hex("0G", &back));
    EXPECT_FALSE(lu62::from_hex("012", &back));
}

// A bounded read gives up when the whole frame has not come in time, also
// when its start has.
TEST(lu62_wire, a_bounded_read_wants_the_whole_frame_in_time) {
    // The frame is 12 bytes, 8 of header and 4 of payload, so the case that sends 10 stops two
    // bytes short of the end.
    const std::vector<uint8_t> data = lu62::encode_frame(lu62::frame_type::DATA, 0, bytes({0, 4, 1, 2}));
    const struct {
        const char* name;
        size_t sent;
        int want;
    } cases[] = {
        {"the whole frame", data.size(), 1},
        {"nothing", 0, -1},
        {"part of the header", 3, -1},
        {"the header and part of the payload", 10, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(zel::send_all(fds[0], std::span<const uint8_t>(data.data(), c.sent)), 0);
        lu62::frame f;
        // Cleared so that an ETIMEDOUT left by the case before cannot satisfy the check below.
        errno = 0;
        // The sending end stays open until after this read. Closing it sooner would show the
        // reader an end of stream instead of silence, and the time-out would not be tested.
        EXPECT_EQ(lu62::read_frame(fds[1], &f, 50), c.want);
        if (c.want < 0) {
            EXPECT_EQ(errno, ETIMEDOUT);
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// An address is either host:port, with a number or a service name as the port, or a socket's path.
// The last case is refused although its value, 65535, would fit: the leading zeros make it too
// long.
TEST(lu62_wire, a_numeric_port_must_fit_in_16_bits) {
    const struct {
        const char* address;
        bool ok;
    } cases[] = {
        {"127.0.0.1:1", true},          {"127.0.0.1:65535", true},    {"localhost:snasvr", true},
        {"/run/zel/server.sock", true}, {"127.0.0.1:65536", false},   {"127.0.0.1:999999", false},
        {"127.0.0.1:0", false},         {"127.0.0.1:", false},        {":7000", false},
        {"127.0.0.1", false},           {"127.0.0.1:0065535", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(lu62::address_ok(c.address), c.ok);
        if (!c.ok) {
            errno = 0;
            // connect_to must refuse a bad address itself, with EINVAL. Good addresses are not
            // tried, as the test has nothing listening at them.
            EXPECT_EQ(lu62::connect_to(c.address), -1);
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

}  // namespace
