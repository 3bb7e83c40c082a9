// zel_cursor: bounds-checked byte cursors for wire data and stored records.
//
// byte_reader walks a read-only byte range: every get either succeeds and
// moves on, or fails and leaves the cursor where it was; nothing reads past
// the range, whatever the lengths inside the data say. SNA/DS data are
// big-endian (get_u16, get_u32, ...); records that the program holds in
// memory are little-endian (get_u16_le, get_u32_le). A sub-cursor over the
// next n bytes (get_sub) parses a length-prefixed structure without letting
// it reach past its own end. offset() is the position within the outermost
// range, so that a parser can hand out offsets into the caller's buffer.
//
// byte_writer appends to a fixed buffer. A write that does not fit fails,
// writes nothing and marks the writer failed, so that a builder can write a
// whole structure and test ok() once. open_length8/open_length16 reserve a
// length prefix and close() fills it with the number of bytes written since
// the prefix, the prefix included (the SNA/DS convention for LL and L).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zel {

class byte_reader {
public:
    byte_reader() = default;
    byte_reader(const uint8_t* data, size_t length) : p_(length ? data : nullptr), n_(data ? length : 0) {}
    explicit byte_reader(std::span<const uint8_t> s) : byte_reader(s.data(), s.size()) {}

    [[nodiscard]] size_t remaining() const { return n_; }
    [[nodiscard]] bool empty() const { return n_ == 0; }
    // Position of the next byte within the outermost range.
    [[nodiscard]] size_t offset() const { return off_; }
    // The unread bytes.
    [[nodiscard]] std::span<const uint8_t> rest() const { return {p_, n_}; }

    [[nodiscard]] bool peek_u8(size_t at, uint8_t& v) const {
        if (at >= n_) return false;
        v = p_[at];
        return true;
    }
    [[nodiscard]] bool peek_u16(size_t at, uint16_t& v) const {
        if (n_ < 2 || at > n_ - 2) return false;
        v = static_cast<uint16_t>(p_[at] << 8 | p_[at + 1]);
        return true;
    }

    [[nodiscard]] bool skip(size_t n) {
        if (n > n_) return false;
        advance(n);
        return true;
    }
    [[nodiscard]] bool get_u8(uint8_t& v) { return get_be(v); }
    [[nodiscard]] bool get_u16(uint16_t& v) { return get_be(v); }
    [[nodiscard]] bool get_u32(uint32_t& v) { return get_be(v); }
    [[nodiscard]] bool get_u64(uint64_t& v) { return get_be(v); }
    [[nodiscard]] bool get_u16_le(uint16_t& v) { return get_le(v); }
    [[nodiscard]] bool get_u32_le(uint32_t& v) { return get_le(v); }

    // The next n bytes as a span (no copy).
    [[nodiscard]] bool get_bytes(size_t n, std::span<const uint8_t>& out) {
        if (n > n_) return false;
        out = {p_, n};
        advance(n);
        return true;
    }
    // Copies the next n bytes to dst.
    [[nodiscard]] bool copy_bytes(void* dst, size_t n) {
        if (n > n_) return false;
        if (n) std::memcpy(dst, p_, n);
        advance(n);
        return true;
    }
    // A cursor over the next n bytes; this one moves past them.
    [[nodiscard]] bool get_sub(size_t n, byte_reader& out) {
        if (n > n_) return false;
        out = *this;
        out.n_ = n;
        if (n == 0) out.p_ = nullptr;
        advance(n);
        return true;
    }

private:
    template <typename T>
    [[nodiscard]] bool get_be(T& v) {
        if (n_ < sizeof(T)) return false;
        T x = 0;
        for (size_t i = 0; i < sizeof(T); ++i) x = static_cast<T>(x << 8 | p_[i]);
        v = x;
        advance(sizeof(T));
        return true;
    }
    template <typename T>
    [[nodiscard]] bool get_le(T& v) {
        if (n_ < sizeof(T)) return false;
        T x = 0;
        for (size_t i = sizeof(T); i-- > 0;) x = static_cast<T>(x << 8 | p_[i]);
        v = x;
        advance(sizeof(T));
        return true;
    }
    void advance(size_t n) {
        n_ -= n;
        off_ += n;
        p_ = n_ ? p_ + n : nullptr;
    }

    const uint8_t* p_ = nullptr;
    size_t n_ = 0;
    size_t off_ = 0;
};

class byte_writer {
public:
    // Where a length prefix sits and how wide it is.
    struct length_mark {
        size_t at = 0;
        uint8_t width = 0;
    };

    byte_writer(uint8_t* buffer, size_t capacity) : buf_(buffer), cap_(buffer ? capacity : 0) {}
    explicit byte_writer(std::span<uint8_t> s) : byte_writer(s.data(), s.size()) {}

    [[nodiscard]] size_t size() const { return len_; }
    [[nodiscard]] size_t room() const { return cap_ - len_; }
    // False once any write or close has failed.
    [[nodiscard]] bool ok() const { return ok_; }

    bool put_u8(uint8_t v) { return put_be(v); }
    bool put_u16(uint16_t v) { return put_be(v); }
    bool put_u32(uint32_t v) { return put_be(v); }
    bool put_u64(uint64_t v) { return put_be(v); }
    bool put_u16_le(uint16_t v) { return put_le(v); }
    bool put_u32_le(uint32_t v) { return put_le(v); }
    bool put_bytes(const void* src, size_t n) {
        if (!reserve(n)) return false;
        if (n) std::memcpy(buf_ + len_, src, n);
        len_ += n;
        return true;
    }
    bool put_bytes(std::span<const uint8_t> s) { return put_bytes(s.data(), s.size()); }
    bool put_zeros(size_t n) {
        if (!reserve(n)) return false;
        if (n) std::memset(buf_ + len_, 0, n);
        len_ += n;
        return true;
    }

    // Reserves a 1- or 2-byte big-endian length prefix.
    bool open_length8(length_mark& m) { return open(m, 1); }
    bool open_length16(length_mark& m) { return open(m, 2); }
    // Fills the prefix with the bytes written since it, the prefix included;
    // fails (and marks the writer failed) when that exceeds max or the width.
    bool close(const length_mark& m, uint32_t max = 0xFFFFFFFFu) {
        if (!ok_ || m.width == 0 || m.at + m.width > len_) return fail();
        const size_t n = len_ - m.at;
        const size_t width_max = m.width == 1 ? 0xFFu : 0xFFFFu;
        if (n > width_max || n > max) return fail();
        if (m.width == 1) {
            buf_[m.at] = static_cast<uint8_t>(n);
        } else {
            buf_[m.at] = static_cast<uint8_t>(n >> 8);
            buf_[m.at + 1] = static_cast<uint8_t>(n);
        }
        return true;
    }
    // Overwrites two bytes already written (big-endian).
    bool patch_u16(size_t at, uint16_t v) {
        if (!ok_ || at > len_ || len_ - at < 2) return fail();
        buf_[at] = static_cast<uint8_t>(v >> 8);
        buf_[at + 1] = static_cast<uint8_t>(v);
        return true;
    }

private:
    [[nodiscard]] bool fail() {
        ok_ = false;
        return false;
    }
    [[nodiscard]] bool reserve(size_t n) {
        if (!ok_ || n > cap_ - len_) return fail();
        return true;
    }
    [[nodiscard]] bool open(length_mark& m, uint8_t width) {
        if (!reserve(width)) return false;
        m.at = len_;
        m.width = width;
        std::memset(buf_ + len_, 0, width);
        len_ += width;
        return true;
    }
    template <typename T>
    [[nodiscard]] bool put_be(T v) {
        if (!reserve(sizeof(T))) return false;
        for (size_t i = sizeof(T); i-- > 0;) {
            buf_[len_ + i] = static_cast<uint8_t>(v);
            v = static_cast<T>(v >> 8);
        }
        len_ += sizeof(T);
        return true;
    }
    template <typename T>
    [[nodiscard]] bool put_le(T v) {
        if (!reserve(sizeof(T))) return false;
        for (size_t i = 0; i < sizeof(T); ++i) {
            buf_[len_ + i] = static_cast<uint8_t>(v);
            v = static_cast<T>(v >> 8);
        }
        len_ += sizeof(T);
        return true;
    }

    uint8_t* buf_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_ = true;
};

// FNV-1a over bytes: the sum that the node's own stored records end in, so
// that a record garbled anywhere is told from a sound one.
inline uint32_t fnv1a(std::span<const uint8_t> bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

}  // namespace zel
