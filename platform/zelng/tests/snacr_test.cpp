// The condition-report builders on a context of their own: layouts, items
// cut to what the parsed data hold, and buffers never overrun.
#include <gtest/gtest.h>

#include <array>

#include "recorder.h"

using namespace ngtest;

namespace {

// The context holds raw pointers to this object's own data, report and length, so a copied or
// moved fixture would still point into the old one.
struct fixture {
    bytes data;
    std::array<uint8_t, NG_REPORT_CAPACITY + 8> report{};
    uint16_t length = 0xBEEF;
    ng_parse_context ctx{};
    ng_element element{};

    explicit fixture(bytes d, uint16_t capacity = NG_REPORT_CAPACITY) : data(std::move(d)) {
        report.fill(0xEE);
        // The stated capacity may be smaller than the real array, which leaves 0xEE bytes behind
        // it to show an overrun.
        ctx = {NG_CONTEXT_MAGIC, report.data(), &length, capacity, data.data(), static_cast<uint32_t>(data.size()), 0};
        element.code_point = 0x09;
        element.header_length = 2;
        element.header_offset = 2;
        element.value_offset = 4;
        // Needs at least 4 bytes of data, since a shorter vector would make the unsigned
        // subtraction wrap.
        element.value_length = static_cast<uint32_t>(data.size() - 4);
    }
    // A length still at 0xBEEF means no report was stored, and gives an empty result.
    bytes built() const { return bytes(report.begin(), report.begin() + (length == 0xBEEF ? 0 : length)); }
};

TEST(snacr, layouts) {
    fixture f(hex("0000 0B09 0000000000000102"));
    EXPECT_EQ(ng_snacr_er(nullptr, &f.element, &f.ctx), 0);
    EXPECT_EQ(f.built(), hex("000E 1532 067D 100B0003 0403 0009"));

    // The value is read at base plus value_offset: 6 + 4 = 10, where the 12 data bytes end in
    // 0102.
    EXPECT_EQ(ng_snacr_ud(nullptr, &f.element, &f.ctx, f.data.data() + 6, 2), 0);
    EXPECT_EQ(f.built(), hex("0012 1532 067D 100B0002 0403 0009 0403 0102"));

    const uint8_t largest[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ng_snacr_bd(nullptr, &f.element, &f.ctx, f.data.data(), largest, 8, 8), 0);
    // The total 0x22 is 4 + 6 + 4 + 10 + 10 = 34: header, report code, code point, the limit, then
    // the 8 value bytes.
    EXPECT_EQ(f.built(), hex("0022 1532 067D 100B000F 0403 0009 0A03 00000000FFFFFFFF 0A03 0000000000000102"));
    EXPECT_EQ(f.ctx.reports_built, 3u);
}

TEST(snacr, items_never_reach_outside_the_parsed_data) {
    fixture f(hex("0000 0B09 0000000000000102"));
    // A length past the end is cut to the data.
    EXPECT_EQ(ng_snacr_ud(nullptr, &f.element, &f.ctx, f.data.data(), 5000), 0);
    EXPECT_EQ(f.built(), hex("0018 1532 067D 100B0002 0403 0009 0A03 0000000000000102"));
    // A base outside the data gives no data item at all.
    const uint8_t elsewhere[16] = {};
    EXPECT_EQ(ng_snacr_ud(nullptr, &f.element, &f.ctx, elsewhere, 4), 0);
    EXPECT_EQ(f.built(), hex("000E 1532 067D 100B0002 0403 0009"));
    // An offset past the end likewise.
    f.element.value_offset = 40;
    // Offset 40 lies beyond the 12 data bytes, and the null limit drops its item too.
    EXPECT_EQ(ng_snacr_bd(nullptr, &f.element, &f.ctx, f.data.data(), nullptr, 8, 8), 0);
    EXPECT_EQ(f.built(), hex("000E 1532 067D 100B000F 0403 0009"));
}

TEST(snacr, long_item_is_cut_to_253_bytes) {
    bytes data(4, 0);
    data.resize(304, 0x5A);
    fixture f(data);
    EXPECT_EQ(ng_snacr_ud(nullptr, &f.element, &f.ctx, f.data.data(), 300), 0);
    // An item's one-byte length counts its own two header bytes, so 255 leaves 253 for the value;
    // the item starts at 10 + 4 = 14.
    ASSERT_EQ(f.length, 10 + 4 + 255);
    EXPECT_EQ(f.report[14], 255);
    EXPECT_EQ(f.report[f.length - 1], 0x5A);
    EXPECT_EQ(f.report[f.length], 0xEE);
}

TEST(snacr, small_or_missing_buffers_are_not_overrun) {
    fixture small(hex("0000 0B09 0102"), 12);
    EXPECT_EQ(ng_snacr_ud(nullptr, &small.element, &small.ctx, small.data.data(), 2), 0);
    // The next item would need 14 bytes against a capacity of 12, and the length field counts only
    // what was written.
    EXPECT_EQ(small.built(), hex("000A 1532 067D 100B0002")) << "items that do not fit are left out";
    EXPECT_EQ(small.report[12], 0xEE);

    fixture tiny(hex("0000 0B09 0102"), 5);
    // Even the 10-byte minimum does not fit in 5, yet the call returns 0 and leaves the length
    // alone.
    EXPECT_EQ(ng_snacr_er(nullptr, &tiny.element, &tiny.ctx), 0);
    EXPECT_EQ(tiny.length, 0xBEEF);
    EXPECT_EQ(tiny.report[5], 0xEE);

    fixture none(hex("0000 0B09 0102"));
    none.ctx.report = nullptr;
    EXPECT_EQ(ng_snacr_er(nullptr, &none.element, &none.ctx), 0);
    EXPECT_EQ(none.length, 0xBEEF);
}

TEST(snacr, foreign_cookie_is_refused) {
    fixture f(hex("0000 0B09 0102"));
    f.ctx.magic = 0;
    EXPECT_EQ(ng_snacr_er(nullptr, &f.element, &f.ctx), -1);
    EXPECT_EQ(ng_snacr_ud(nullptr, &f.element, nullptr, f.data.data(), 2), -1);
    EXPECT_EQ(f.length, 0xBEEF);
    EXPECT_EQ(f.report[0], 0xEE);
}

}  // namespace
