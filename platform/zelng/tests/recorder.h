// Test support: building units byte by byte, running the parser on an
// exactly sized heap copy (so that the sanitizer build catches any read past
// the data) and recording the handler calls in order.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/raw_bytes.h"
#include "zel_cursor.h"
#include "zelng.h"

namespace ngtest {

using bytes = std::vector<uint8_t>;

inline bytes hex(std::string_view s) {
    bytes out;
    int hi = -1;
    for (char c : s) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline bytes lt(uint8_t t, const bytes& v) {
    return cat({{static_cast<uint8_t>(v.size() + 2), t}, v});
}
inline bytes llid(uint16_t id, const bytes& v) {
    const size_t n = v.size() + 4;
    bytes head(4);
    zel::byte_writer w(head.data(), head.size());
    w.put_u16(static_cast<uint16_t>(n));
    w.put_u16(id);
    return cat({head, v});
}

// What the handler answers when it reaches the call named `fail_at`.
enum class reply { ok, ud, ud_into, bd, er, bare_minus1, own, odd };

struct recorded_call {
    std::string name;        // "root", "157A" (LLID), "03" (LT), "G01" (group)
    uint32_t value_offset;
    uint32_t value_length;
    uint16_t occurrence;
    bytes value;
};

struct recorder {
    std::vector<recorded_call> calls;
    std::string fail_at;
    reply answer = reply::ok;
    size_t data_length = 0;
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.name);
        return out;
    }
};

struct parse_run {
    int16_t result = 0;
    uint16_t report_length = 0;
    std::array<uint8_t, NG_REPORT_CAPACITY + 16> report{};
    uint32_t code() const {
        return zeltest::raw::of(report).be32(6);
    }
    bytes report_bytes() const { return bytes(report.begin(), report.begin() + report_length); }
};

// report_length starts as 0xBEEF and the buffer's tail past the capacity as
// 0xEE, so that a test sees an untouched length and any write past 1024.
inline parse_run run(const snads_parse_row* tree, const bytes& data, recorder& rec) {
    parse_run r;
    r.report.fill(0xEE);
    r.report_length = 0xBEEF;
    rec.data_length = data.size();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() ? data.size() : 1]);
    for (size_t i = 0; i < data.size(); ++i) copy[i] = data[i];
    r.result = ng_gen_prs_env(&rec, 0, r.report.data(), &r.report_length, data.empty() ? nullptr : copy.get(), tree, 0,
                              static_cast<uint16_t>(data.size()));
    return r;
}

}  // namespace ngtest
