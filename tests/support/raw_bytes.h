// Little-endian readers over bytes read back from a file or queue, for tests
// that check stored records at the offsets of their layout rather than
// through the structs. A read past the end fails the test instead of
// reading garbage.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeltest {

struct raw {
    std::string bytes;

    uint8_t u8(size_t at) const {
        EXPECT_LT(at, bytes.size());
        return at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : 0;
    }
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(u8(at) | u8(at + 1) << 8); }
    uint32_t u32(size_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }
    int16_t i16(size_t at) const { return static_cast<int16_t>(u16(at)); }
    int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
    // A zero-padded text field of n bytes.
    std::string text(size_t at, size_t n) const {
        EXPECT_LE(at + n, bytes.size());
        return at + n <= bytes.size() ? bytes.substr(at, n) : std::string();
    }
    bool zero(size_t at, size_t n) const {
        for (size_t i = 0; i < n; ++i)
            if (u8(at + i) != 0) return false;
        return true;
    }
};

}  // namespace zeltest
