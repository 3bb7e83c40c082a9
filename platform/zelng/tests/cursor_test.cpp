// The byte cursors: reads that fail at the end without moving, sub-cursors
// that keep offsets in the outer buffer, writes that never pass the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "recorder.h"
#include "zel_cursor.h"

using namespace ngtest;

namespace {

// The 13 input bytes are used up by widths 2, 4, 2, 4 and 1, so that each value comes from bytes
// that no other read touches.
TEST(cursor, reader_big_and_little_endian_and_fails_without_moving) {
    const bytes b = hex("0102 03040506 0708 090A0B0C 0D");
    zel::byte_reader r(b.data(), b.size());
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    ASSERT_TRUE(r.get_u16(u16));
    EXPECT_EQ(u16, 0x0102);
    ASSERT_TRUE(r.get_u32(u32));
    EXPECT_EQ(u32, 0x03040506u);
    ASSERT_TRUE(r.get_u16_le(u16));
    // The same byte order on the wire, 07 08, gives 0x0807 here, where a big-endian read would
    // give 0x0708.
    EXPECT_EQ(u16, 0x0807);
    ASSERT_TRUE(r.get_u32_le(u32));
    EXPECT_EQ(u32, 0x0C0B0A09u);
    EXPECT_EQ(r.offset(), 12u);
    // One byte is left, so neither two-byte move can succeed. The count of 1 and the later read of
    // 0x0D show that neither of them took the byte.
    EXPECT_FALSE(r.get_u16(u16));
    EXPECT_FALSE(r.skip(2));
    EXPECT_EQ(r.remaining(), 1u);
    ASSERT_TRUE(r.get_u8(u8));
    EXPECT_EQ(u8, 0x0D);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.get_u8(u8));
    EXPECT_FALSE(r.peek_u8(0, u8));
}

TEST(cursor, every_read_of_short_input_fails_without_moving) {
    // Each read needs `need` bytes; given one fewer it fails and the cursor
    // stays where it was, so that the next read sees the same bytes.
    struct row {
        const char* name;
        size_t need;
        bool (*read)(zel::byte_reader&);
    };
    static const row rows[] = {
        {"u8", 1, [](zel::byte_reader& r) { uint8_t v; return r.get_u8(v); }},
        {"u16", 2, [](zel::byte_reader& r) { uint16_t v; return r.get_u16(v); }},
        {"u32", 4, [](zel::byte_reader& r) { uint32_t v; return r.get_u32(v); }},
        {"u64", 8, [](zel::byte_reader& r) { uint64_t v; return r.get_u64(v); }},
        {"u16_le", 2, [](zel::byte_reader& r) { uint16_t v; return r.get_u16_le(v); }},
        {"u32_le", 4, [](zel::byte_reader& r) { uint32_t v; return r.get_u32_le(v); }},
        {"skip", 5, [](zel::byte_reader& r) { return r.skip(5); }},
        {"bytes", 5, [](zel::byte_reader& r) { std::span<const uint8_t> v; return r.get_bytes(5, v); }},
        {"copy", 5, [](zel::byte_reader& r) { uint8_t v[5]; return r.copy_bytes(v, 5); }},
        {"sub", 5, [](zel::byte_reader& r) { zel::byte_reader v; return r.get_sub(5, v); }},
    };
    // Nine bytes are just enough for the longest row, u64, behind the leading byte. A row that
    // needs more than 8 requires a longer input here.
    const bytes b = hex("AA 0102030405060708");
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        zel::byte_reader r(b.data(), c.need);   // one byte short after the first
        uint8_t first = 0;
        ASSERT_TRUE(r.get_u8(first));
        EXPECT_FALSE(c.read(r));
        EXPECT_EQ(r.offset(), 1u);
        EXPECT_EQ(r.remaining(), c.need - 1);
        // The same read with exactly enough bytes must succeed and use them all, which shows that
        // the failure above came from the missing byte alone.
        zel::byte_reader whole(b.data(), 1 + c.need);
        ASSERT_TRUE(whole.skip(1));
        EXPECT_TRUE(c.read(whole));
        EXPECT_TRUE(whole.empty());
    }
}

TEST(cursor, every_write_without_room_fails_and_writes_nothing) {
    struct row {
        const char* name;
        size_t need;
        bool (*write)(zel::byte_writer&);
    };
    static const row rows[] = {
        {"u8", 1, [](zel::byte_writer& w) { return w.put_u8(0x11); }},
        {"u16", 2, [](zel::byte_writer& w) { return w.put_u16(0x1122); }},
        {"u32", 4, [](zel::byte_writer& w) { return w.put_u32(0x11223344); }},
        {"u64", 8, [](zel::byte_writer& w) { return w.put_u64(0x1122334455667788); }},
        {"u16_le", 2, [](zel::byte_writer& w) { return w.put_u16_le(0x1122); }},
        {"u32_le", 4, [](zel::byte_writer& w) { return w.put_u32_le(0x11223344); }},
        {"bytes", 3, [](zel::byte_writer& w) { return w.put_bytes("abc", 3); }},
        {"zeros", 3, [](zel::byte_writer& w) { return w.put_zeros(3); }},
        {"length8", 1, [](zel::byte_writer& w) { zel::byte_writer::length_mark m; return w.open_length8(m); }},
        {"length16", 2, [](zel::byte_writer& w) { zel::byte_writer::length_mark m; return w.open_length16(m); }},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // The longest row writes 8 bytes after the leading one, so the array reaches past the
        // writer's end in each row and a stray write lands on an 0xEE byte.
        std::array<uint8_t, 10> buf;
        buf.fill(0xEE);
        zel::byte_writer w(buf.data(), c.need);   // one byte short after the first
        ASSERT_TRUE(w.put_u8(0x01));
        EXPECT_FALSE(c.write(w));
        EXPECT_FALSE(w.ok());
        EXPECT_EQ(w.size(), 1u);
        EXPECT_TRUE(std::all_of(buf.begin() + 1, buf.end(), [](uint8_t x) { return x == 0xEE; }));
        // A new writer is needed because the first one has failed and would refuse further writes.
        // It starts again at the front of the same array.
        zel::byte_writer fits(buf.data(), 1 + c.need);
        ASSERT_TRUE(fits.put_u8(0x01));
        EXPECT_TRUE(c.write(fits));
        EXPECT_EQ(fits.size(), 1 + c.need);
    }
}

TEST(cursor, sub_cursor_is_bounded_and_keeps_outer_offsets) {
    const bytes b = hex("0006 1570 AABB CCDD");
    zel::byte_reader r(b.data(), b.size());
    uint16_t ll = 0;
    ASSERT_TRUE(r.peek_u16(0, ll));
    zel::byte_reader s;
    // Nine bytes are asked of eight. The refusal must leave the outer cursor at 0, or the next
    // call would not take the structure from its length field.
    EXPECT_FALSE(r.get_sub(9, s)) << "longer than what is left";
    ASSERT_TRUE(r.get_sub(ll, s));
    ASSERT_TRUE(s.skip(4));
    EXPECT_EQ(s.offset(), 4u);
    uint32_t u32 = 0;
    // Two bytes of the structure are left, AA BB. The outer buffer goes on with CC DD, so a cursor
    // bounded only by the buffer would wrongly succeed.
    EXPECT_FALSE(s.get_u32(u32)) << "the sub-cursor ends with its structure";
    uint16_t u16 = 0;
    ASSERT_TRUE(s.get_u16(u16));
    EXPECT_EQ(u16, 0xAABB);
    // Taking the sub-cursor moved the outer one past all 6 bytes at once, however much of them has
    // been read through the sub-cursor.
    EXPECT_EQ(r.offset(), 6u);
    std::span<const uint8_t> rest;
    ASSERT_TRUE(r.get_bytes(2, rest));
    EXPECT_EQ(rest[0], 0xCC);
    std::array<uint8_t, 4> out{};
    EXPECT_FALSE(r.copy_bytes(out.data(), 1));
}

TEST(cursor, writer_patches_lengths_and_never_passes_its_buffer) {
    std::array<uint8_t, 16> buf;
    buf.fill(0xEE);
    // The writer is given 12 of the 16 bytes, so buf[12] shows whether it wrote past its end.
    zel::byte_writer w(buf.data(), 12);
    zel::byte_writer::length_mark ll, l;
    ASSERT_TRUE(w.open_length16(ll));
    w.put_u16(0x1578);
    ASSERT_TRUE(w.open_length8(l));
    w.put_u8(0x7D);
    w.put_u32(0x085C0001);
    // The inner length is closed before the outer one. It counts itself, so 1 + 1 + 4 gives 06,
    // and the outer one is 2 + 2 + 6 = 000A.
    ASSERT_TRUE(w.close(l));
    ASSERT_TRUE(w.close(ll));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + w.size()), hex("000A 1578 067D 085C0001"));
    EXPECT_TRUE(w.put_u16_le(0x0201));
    EXPECT_FALSE(w.put_u8(0)) << "full";
    EXPECT_FALSE(w.ok());
    // Writing no bytes needs no room, so only the remembered failure can refuse it.
    EXPECT_FALSE(w.put_zeros(0)) << "a failed writer stays failed";
    EXPECT_EQ(buf[10], 0x01);
    EXPECT_EQ(buf[12], 0xEE);

    std::array<uint8_t, 300> big{};
    zel::byte_writer w2(big.data(), big.size());
    ASSERT_TRUE(w2.open_length8(l));
    // A length counts its own byte too: 1 + 255 = 256, one more than a byte holds.
    w2.put_zeros(255);
    EXPECT_FALSE(w2.close(l)) << "256 bytes do not fit a 1-byte length";
    zel::byte_writer w3(big.data(), big.size());
    ASSERT_TRUE(w3.open_length16(ll));
    w3.put_zeros(20);
    // The structure is 2 + 20 = 22 bytes long, which a 2-byte length could hold, so the refusal
    // comes from the limit of 18.
    EXPECT_FALSE(w3.close(ll, 18)) << "over the caller's maximum";
}

}  // namespace
