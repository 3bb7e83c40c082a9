// Readers over bytes read back from a file, queue or unit, for tests that
// check stored records and wire units at the offsets of their layout rather
// than through the structs: stored records are little-endian (u16, u32),
// units on the wire big-endian (be16, be32). Every read goes through the
// bounds-checked cursor; a read past the end fails the test instead of
// reading garbage.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "zel_cursor.h"

namespace zeltest {

struct raw {
    std::string bytes;

    static raw of(const void* data, size_t n) { return raw{std::string(static_cast<const char*>(data), n)}; }
    template <typename C>
    static raw of(const C& c) {
        return of(std::data(c), std::size(c));
    }

    uint8_t u8(size_t at) const { return get(at, &zel::byte_reader::get_u8); }
    uint16_t u16(size_t at) const { return get(at, &zel::byte_reader::get_u16_le); }
    uint32_t u32(size_t at) const { return get(at, &zel::byte_reader::get_u32_le); }
    int16_t i16(size_t at) const { return static_cast<int16_t>(u16(at)); }
    int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
    uint16_t be16(size_t at) const { return get(at, &zel::byte_reader::get_u16); }
    uint32_t be32(size_t at) const { return get(at, &zel::byte_reader::get_u32); }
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

private:
    template <typename T>
    T get(size_t at, bool (zel::byte_reader::*read)(T&)) const {
        zel::byte_reader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        T v = 0;
        const bool ok = r.skip(at) && (r.*read)(v);
        EXPECT_TRUE(ok) << "no " << sizeof(T) << "-byte field at " << at << " of " << bytes.size() << " bytes";
        return v;
    }
};

}  // namespace zeltest
