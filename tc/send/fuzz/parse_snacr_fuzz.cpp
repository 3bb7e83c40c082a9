// libFuzzer target: ts_parse_snacr on whatever a partner could send after an
// error report. A condition report found must be copied whole and exactly,
// within its 1024-byte buffer; the supplemental reports kept stay within
// their fields.
//
// New inputs go to the first folder; the committed seeds are only read:
//   tc_send_parse_snacr_fuzz -max_total_time=60 -max_len=2048 NEW-DIR tc/send/fuzz/corpus/tc_send_parse_snacr_fuzz
#include <algorithm>
#include <cstdlib>

#include "tc/send/fuzz/fuzz_workspace.h"
#include "tc/send/moxtsprs.h"
#include "zel_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > TC_DATA_BUFFER_SIZE) return 0;
    ts_tws* ws = fuzz_support::workspace();
    fuzz_support::run_buffers buffers(ws, data, size);
    const uint16_t r = ts_parse_snacr(ws);
    const ts_engine_fields& t = ws->ts;
    switch (r) {
        case TC_SNACR_PARSED: {
            const uint16_t n = t.remu_snacr_length;
            if (n < 10 || n > TC_SNACR_BUFFER_SIZE) std::abort();
            // The copy is a whole X'1532' structure of the unit.
            zel::byte_reader in(t.remu_snacr, n);
            uint16_t ll = 0, id = 0;
            if (!in.get_u16(ll) || !in.get_u16(id) || ll != n || id != 0x1532) std::abort();
            if (std::search(data, data + size, t.remu_snacr, t.remu_snacr + n) == data + size) std::abort();
            break;
        }
        case TC_SNACR_PENDING:
            if (t.remu_snacr_length != 0 || t.remu_suppl_count != 0) std::abort();
            break;
        case TC_PARSE_ERROR:
            break;
        default:
            std::abort();
    }
    for (uint16_t i = 0; i < t.remu_suppl_count && i < TS_SUPPL_REPORTS; ++i)
        if (t.remu_suppl_length[i] > 253) std::abort();
    if (ts_common(ws)->snacr_len > TC_SNACR_BUFFER_SIZE) std::abort();
    return 0;
}
