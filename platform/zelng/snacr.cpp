// SNA condition reports (X'1532') built for the parser and for field handlers.
#include "snacr.h"

#include <algorithm>

#include "zel_cursor.h"

namespace zelng {

void build_report(ng_parse_context& ctx, uint32_t code, std::span<const uint8_t> item1,
                  std::span<const uint8_t> item2, std::span<const uint8_t> item3) {
    ++ctx.reports_built;
    if (!ctx.report || !ctx.report_length) return;
    zel::byte_writer w(ctx.report, ctx.capacity);
    zel::byte_writer::length_mark ll;
    w.open_length16(ll);
    w.put_u16(0x1532);
    w.put_u8(0x06);
    w.put_u8(0x7D);
    w.put_u32(code);
    for (std::span<const uint8_t> item : {item1, item2, item3}) {
        if (item.empty()) continue;
        // The head of the report first: an item is cut to the room left, and
        // one that has no byte of room is left out.
        if (w.room() <= 2) continue;
        const size_t n = std::min({item.size(), kMaxItem, w.room() - 2});
        zel::byte_writer::length_mark l;
        w.open_length8(l);
        w.put_u8(0x03);
        w.put_bytes(item.data(), n);
        w.close(l);
    }
    if (!w.close(ll)) return;  // capacity below 10: no report fits
    *ctx.report_length = static_cast<uint16_t>(w.size());
}

}  // namespace zelng

namespace {

ng_parse_context* context_of(void* cookie) {
    auto* ctx = static_cast<ng_parse_context*>(cookie);
    return ctx && ctx->magic == NG_CONTEXT_MAGIC ? ctx : nullptr;
}

// The bytes at base + offset, cut to what lies inside the parsed data: a
// handler's wrong length must not make the report read past the buffer.
std::span<const uint8_t> data_bytes(const ng_parse_context& ctx, const uint8_t* base, uint32_t offset,
                                    uint32_t length) {
    if (!ctx.data || !base || length == 0) return {};
    const auto d = reinterpret_cast<uintptr_t>(ctx.data);
    const auto b = reinterpret_cast<uintptr_t>(base);
    if (b < d || b - d > ctx.data_length) return {};
    const uint64_t start = uint64_t{b - d} + offset;
    if (start >= ctx.data_length) return {};
    const uint64_t n = std::min<uint64_t>(length, ctx.data_length - start);
    return std::span<const uint8_t>(ctx.data, ctx.data_length).subspan(start, n);
}

struct code_point_item {
    uint8_t bytes[2] = {0, 0};
    explicit code_point_item(const ng_element* e) {
        zel::byte_writer(bytes, sizeof bytes).put_u16(e ? e->code_point : 0);
    }
    std::span<const uint8_t> span() const { return bytes; }
};

}  // namespace

int16_t ng_snacr_ud(void*, const ng_element* element, void* cookie, const uint8_t* base, uint32_t length) {
    ng_parse_context* ctx = context_of(cookie);
    if (!ctx) return -1;
    const code_point_item cp(element);
    const uint32_t offset = element ? element->value_offset : 0;
    zelng::build_report(*ctx, NG_RC_UNRECOGNISED, cp.span(), data_bytes(*ctx, base, offset, length));
    return 0;
}

int16_t ng_snacr_bd(void*, const ng_element* element, void* cookie, const uint8_t* buffer, const uint8_t* largest,
                    uint32_t value_length, uint16_t width) {
    ng_parse_context* ctx = context_of(cookie);
    if (!ctx) return -1;
    const code_point_item cp(element);
    std::span<const uint8_t> limit;
    if (largest && width >= 1 && width <= 8) limit = {largest, width};
    const uint32_t offset = element ? element->value_offset : 0;
    zelng::build_report(*ctx, NG_RC_BAD_VALUE, cp.span(), limit, data_bytes(*ctx, buffer, offset, value_length));
    return 0;
}

int16_t ng_snacr_er(void*, const ng_element* element, void* cookie) {
    ng_parse_context* ctx = context_of(cookie);
    if (!ctx) return -1;
    const code_point_item cp(element);
    zelng::build_report(*ctx, NG_RC_EXCESS, cp.span());
    return 0;
}
