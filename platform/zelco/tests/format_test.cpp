// The insert formatter: Windows size modifiers, widths, wrong arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zelco.h"

namespace {

template <typename... A>
std::string fmt(const char* f, const A&... args) {
    // The extra co_arg() keeps the array from having zero length when no arguments are given. The
    // span counts only the real ones, so the formatter never sees it.
    const co_arg a[] = {co_arg(args)..., co_arg()};
    std::string out;
    // The tests look at the text, that of formats that do not fit included.
    (void)co_format(out, f, std::span<const co_arg>(a, sizeof...(A)));
    return out;
}

TEST(co_format, windows_size_modifiers_cut_values_as_the_c_library_did) {
    // The h modifier keeps 16 bits: 65543 - 65536 is 7, and 0xFFFF read as signed is -1.
    EXPECT_EQ(fmt("%hu", 65536 + 7), "7");
    EXPECT_EQ(fmt("%hu", uint16_t{0xFFFF}), "65535");
    EXPECT_EQ(fmt("%hd", 0xFFFF), "-1");
    EXPECT_EQ(fmt("%hx", 0x12345), "2345");
    // A long is 32 bits here, as on Windows, although the value passed has 64: 0x100000001 loses
    // its top bit and gives 1. Only ll keeps the full width.
    EXPECT_EQ(fmt("%ld", int64_t{0x100000001}), "1");
    EXPECT_EQ(fmt("%lu", -1), "4294967295");
    EXPECT_EQ(fmt("%d|%u", -5, 5u), "-5|5");
    EXPECT_EQ(fmt("%08lX", 0x85D0005), "085D0005");
    // The precision is a least number of digits: 7 is padded to 007, while 1234 is not cut.
    EXPECT_EQ(fmt("%3.3d", 7), "007");
    EXPECT_EQ(fmt("%3.3d", 1234), "1234");
    EXPECT_EQ(fmt("%lld", int64_t{-9000000000}), "-9000000000");
    EXPECT_EQ(fmt("100%%"), "100%");
}

TEST(co_format, text_fields_are_read_only_up_to_their_size) {
    char name[16];
    for (char& c : name) c = 'N';  // a full field with no terminating zero
    // The size comes from the array's type, so reading stops after 16 characters even without a
    // terminating zero.
    EXPECT_EQ(fmt("[%s]", name), "[NNNNNNNNNNNNNNNN]");
    char padded[8] = {'A', 'B', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(fmt("%s", padded), "AB");
    EXPECT_EQ(fmt("%16.16s|", "CONN"), "            CONN|");
    EXPECT_EQ(fmt("%-6s|", "ab"), "ab    |");
    const char* none = nullptr;
    EXPECT_EQ(fmt("%s", none), "(null)");
    EXPECT_EQ(fmt("%s", std::string("str")), "str");
}

TEST(co_format, missing_or_mismatched_arguments_never_read_garbage) {
    // Each conversion without a fitting argument gives <?>, and the text around it is kept.
    EXPECT_EQ(fmt("%s|%hu"), "<?>|<?>");
    EXPECT_EQ(fmt("%hu", "text"), "<?>");
    EXPECT_EQ(fmt("%s", 5), "<?>");
    std::string out;
    // One argument more than the format uses makes the call return false.
    const co_arg extra[] = {co_arg(1), co_arg(2)};
    EXPECT_FALSE(co_format(out, "%d", extra));
}

TEST(co_format, inserts_are_cut_at_the_bars) {
    const co_arg a[] = {co_arg("CONN1"), co_arg(uint16_t{1}), co_arg(42L), co_arg("IN|TRANSIT")};
    std::string ins[8];
    std::size_t n = 0;
    // The cuts follow the bars of the format, not those of the finished text, so four conversions
    // give four inserts whatever the values hold.
    EXPECT_TRUE(co_format_inserts(ins, 8, &n, "%s|%hu|%ld|%s", a));
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(ins[0], "CONN1");
    EXPECT_EQ(ins[3], "IN|TRANSIT");  // a bar inside a value stays in its insert
    // An empty format gives no inserts at all, not one empty insert.
    EXPECT_TRUE(co_format_inserts(ins, 8, &n, "", {}));
    EXPECT_EQ(n, 0u);
}

TEST(co_expand_text, numbered_placeholders_take_their_inserts) {
    std::string ins[] = {"A", "B"};
    // Inserts are taken by number, so the text may use them in any order. The third has no value
    // and becomes nothing, which leaves two spaces, and %% gives a single percent sign.
    EXPECT_EQ(co_expand_text("x %2$s y %1$s %3$s 5%%", ins), "x B y A  5%");
}

// A percent sign that starts no placeholder stays as it is, wherever it is.
TEST(co_expand_text, a_percent_sign_that_is_no_placeholder_stays) {
    const std::string ins[] = {"A", "B"};
    // In "%%1$s" the pair is taken first and gives one percent sign, so the "1$s" after it is
    // plain text and no insert is used. Numbers start at 1, so "%0$s" stays as it is.
    const struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"100%", "100%"},   {"a % b", "a % b"}, {"%1$", "%1$"},   {"%1$x", "%1$x"}, {"%0$s", "%0$s"},
        {"%%1$s", "%1$s"},  {"%1$s", "A"},      {"%2$s%1$s", "BA"}, {"%", "%"},     {"", ""},
        {"no inserts", "no inserts"},
    };
    for (const auto& c : cases) EXPECT_EQ(co_expand_text(c.text, ins), c.expanded) << c.text;
}

}  // namespace
