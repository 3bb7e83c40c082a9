// Self-checking elements for the secure-queue tests: every byte after the
// header follows from the header, so a torn or mixed element fails check().
#pragma once

#include <cstdint>
#include <vector>

#include "zel_cursor.h"

namespace secq_element {

constexpr uint32_t MAGIC = 0x5453544B;
constexpr uint32_t HEADER = 20;  // u32 magic, tag, version, length, seed

struct info {
    uint32_t tag = 0;
    uint32_t version = 0;
};

inline uint32_t start(uint32_t tag, uint32_t version, uint32_t seed) {
    return (seed ^ (tag * 0x9E3779B1u) ^ (version * 0x85EBCA6Bu)) | 1u;
}

inline uint8_t next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<uint8_t>(x);
}

inline std::vector<uint8_t> make(uint32_t tag, uint32_t version, uint32_t length, uint32_t seed) {
    if (length < HEADER) length = HEADER;
    std::vector<uint8_t> e(length);
    zel::byte_writer w(e.data(), e.size());
    for (uint32_t v : {MAGIC, tag, version, length, seed}) w.put_u32_le(v);
    uint32_t x = start(tag, version, seed);
    for (uint32_t i = HEADER; i < length; ++i) e[i] = next(x);
    return e;
}

inline bool check(const uint8_t* p, uint32_t n, info* out) {
    zel::byte_reader r(p, n);
    uint32_t head[5];
    for (uint32_t& v : head)
        if (!r.get_u32_le(v)) return false;
    if (head[0] != MAGIC || head[3] != n) return false;
    uint32_t x = start(head[1], head[2], head[4]);
    for (uint32_t i = HEADER; i < n; ++i)
        if (p[i] != next(x)) return false;
    if (out) *out = {head[1], head[2]};
    return true;
}

}  // namespace secq_element
