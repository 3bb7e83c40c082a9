// libFuzzer target: ng_gen_prs_env on partner data against the control-MU,
// condition-report and DTMU-header trees. The first input byte picks the
// tree; the handlers read every value byte they are given and, by the
// value's first byte, refuse it through each builder, so that the report
// paths are fuzzed too. Any report must be well formed and within 1024 bytes.
//
//   zelng_parse_fuzz -max_total_time=60 -max_len=4096 [corpus-dir]
#include <cstdlib>
#include <cstring>

#include "tests/sample_trees.h"
#include "zel_cursor.h"

namespace {

volatile uint32_t sink;

}  // namespace

int16_t sample_handler(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                       uint32_t value_length) {
    const auto limit = *static_cast<const uint32_t*>(ws);
    if (value_length != e->value_length || uint64_t{e->value_offset} + value_length > limit) std::abort();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < value_length; ++i) sum += buffer[e->value_offset + i];
    sink = sum;
    if (value_length == 0) return 0;
    // The report builders fail only without the parse context, which the
    // parser always gives: what they build is what is tested.
    switch (buffer[e->value_offset]) {
        case 0xF1: (void)ng_snacr_ud(ws, e, cookie, buffer, value_length); return -1;
        case 0xF2: (void)ng_snacr_ud(ws, e, cookie, buffer + 1, value_length + 7); return -1;
        case 0xF3: {
            const uint8_t largest[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
            (void)ng_snacr_bd(ws, e, cookie, buffer, largest, value_length, 8);
            return -1;
        }
        case 0xF4: (void)ng_snacr_er(ws, e, cookie); return -1;
        case 0xF5: return -1;
        case 0xF6: return -2;
        default: return 0;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0xFFFF + 1) return 0;
    const snads_parse_row* trees[] = {sample::cmu_tree, sample::snacr_tree, sample::dtmu_tree};
    const snads_parse_row* tree = trees[data[0] % 3];
    const uint8_t* unit = size > 1 ? data + 1 : nullptr;
    uint32_t length = static_cast<uint32_t>(size - 1);

    uint8_t report[NG_REPORT_CAPACITY + 8];
    std::memset(report, 0xEE, sizeof report);
    uint16_t report_length = 0xBEEF;
    const int16_t r = ng_gen_prs_env(&length, 0, report, &report_length, unit, tree, 0, static_cast<uint16_t>(length));
    if (r < -2 || r > 0) std::abort();
    for (size_t i = NG_REPORT_CAPACITY; i < sizeof report; ++i)
        if (report[i] != 0xEE) std::abort();
    if (r == -1) {
        if (report_length < 10 || report_length > NG_REPORT_MAX) std::abort();
        zel::byte_reader in(report, report_length);
        uint16_t ll = 0, id = 0;
        uint8_t l = 0, t = 0;
        if (!in.get_u16(ll) || !in.get_u16(id) || !in.get_u8(l) || !in.get_u8(t) || ll != report_length ||
            id != 0x1532 || l != 0x06 || t != 0x7D || !in.skip(4))
            std::abort();
        // The supplemental items tile the rest of the report exactly.
        while (!in.empty())
            if (!in.peek_u8(0, l) || !in.peek_u8(1, t) || l < 2 || t != 0x03 || !in.skip(l)) std::abort();
    } else if (report_length != 0xBEEF) {
        std::abort();
    }
    return 0;
}
