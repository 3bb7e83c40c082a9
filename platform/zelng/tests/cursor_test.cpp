// The byte cursors: reads that fail at the end without moving, sub-cursors
// that keep offsets in the outer buffer, writes that never pass the buffer.
#include <gtest/gtest.h>

#include <array>

#include "recorder.h"
#include "zel_cursor.h"

using namespace ngtest;

namespace {

TEST(Cursor, ReaderBigAndLittleEndianAndFailsWithoutMoving) {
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
    EXPECT_EQ(u16, 0x0807);
    ASSERT_TRUE(r.get_u32_le(u32));
    EXPECT_EQ(u32, 0x0C0B0A09u);
    EXPECT_EQ(r.offset(), 12u);
    EXPECT_FALSE(r.get_u16(u16));
    EXPECT_FALSE(r.skip(2));
    EXPECT_EQ(r.remaining(), 1u);
    ASSERT_TRUE(r.get_u8(u8));
    EXPECT_EQ(u8, 0x0D);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.get_u8(u8));
    EXPECT_FALSE(r.peek_u8(0, u8));
}

TEST(Cursor, SubCursorIsBoundedAndKeepsOuterOffsets) {
    const bytes b = hex("0006 1570 AABB CCDD");
    zel::byte_reader r(b.data(), b.size());
    uint16_t ll = 0;
    ASSERT_TRUE(r.peek_u16(0, ll));
    zel::byte_reader s;
    EXPECT_FALSE(r.get_sub(9, s)) << "longer than what is left";
    ASSERT_TRUE(r.get_sub(ll, s));
    ASSERT_TRUE(s.skip(4));
    EXPECT_EQ(s.offset(), 4u);
    uint32_t u32 = 0;
    EXPECT_FALSE(s.get_u32(u32)) << "the sub-cursor ends with its structure";
    uint16_t u16 = 0;
    ASSERT_TRUE(s.get_u16(u16));
    EXPECT_EQ(u16, 0xAABB);
    EXPECT_EQ(r.offset(), 6u);
    std::span<const uint8_t> rest;
    ASSERT_TRUE(r.get_bytes(2, rest));
    EXPECT_EQ(rest[0], 0xCC);
    std::array<uint8_t, 4> out{};
    EXPECT_FALSE(r.copy_bytes(out.data(), 1));
}

TEST(Cursor, WriterPatchesLengthsAndNeverPassesItsBuffer) {
    std::array<uint8_t, 16> buf;
    buf.fill(0xEE);
    zel::byte_writer w(buf.data(), 12);
    zel::byte_writer::length_mark ll, l;
    ASSERT_TRUE(w.open_length16(ll));
    w.put_u16(0x1578);
    ASSERT_TRUE(w.open_length8(l));
    w.put_u8(0x7D);
    w.put_u32(0x085C0001);
    ASSERT_TRUE(w.close(l));
    ASSERT_TRUE(w.close(ll));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + w.size()), hex("000A 1578 067D 085C0001"));
    EXPECT_TRUE(w.put_u16_le(0x0201));
    EXPECT_FALSE(w.put_u8(0)) << "full";
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.put_zeros(0)) << "a failed writer stays failed";
    EXPECT_EQ(buf[10], 0x01);
    EXPECT_EQ(buf[12], 0xEE);

    std::array<uint8_t, 300> big{};
    zel::byte_writer w2(big.data(), big.size());
    ASSERT_TRUE(w2.open_length8(l));
    w2.put_zeros(255);
    EXPECT_FALSE(w2.close(l)) << "256 bytes do not fit a 1-byte length";
    zel::byte_writer w3(big.data(), big.size());
    ASSERT_TRUE(w3.open_length16(ll));
    w3.put_zeros(20);
    EXPECT_FALSE(w3.close(ll, 18)) << "over the caller's maximum";
}

}  // namespace
