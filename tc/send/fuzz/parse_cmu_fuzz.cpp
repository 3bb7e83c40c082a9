// libFuzzer target: ts_parse_cmu on whatever a partner could send as one
// unit. The parse must end in one of its four results, never read outside
// the unit, and leave the parsed fields within their ranges.
//
// New inputs go to the first folder; the committed seeds are only read:
//   tc_send_parse_cmu_fuzz -max_total_time=60 -max_len=600 NEW-DIR tc/send/fuzz/corpus/tc_send_parse_cmu_fuzz
#include <cstdlib>

#include "tc/send/fuzz/fuzz_workspace.h"
#include "tc/send/moxtsprs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > TC_DATA_BUFFER_SIZE) return 0;
    ts_tws* ws = fuzz_support::workspace();
    fuzz_support::run_buffers buffers(ws, data, size);
    tws* c = ts_common(ws);
    c->tx_index = TC_NO_ENTRY;
    const uint16_t r = ts_parse_cmu(ws);
    const ts_engine_fields& t = ws->ts;
    switch (r) {
        case TC_GOT_CRMU:
        case TC_GOT_REMU:
        case TC_GOT_RAMU:
            if (t.cmu_kind != r || t.parse_error != 0) std::abort();
            // MU_ID and instance come together or not at all, and in range.
            if (r != TC_GOT_RAMU && (c->mu_id == 0) != (c->mu_instance == 0)) std::abort();
            if (c->mu_id < 0 || c->mu_instance < 0) std::abort();
            if (r == TC_GOT_RAMU && c->mu_id < 1) std::abort();
            if (r == TC_GOT_CRMU && (t.crmu_state == 0 || t.crmu_state > 10 || t.crmu_terminate > 1)) std::abort();
            if (r == TC_GOT_REMU && (t.remu_retry_action < 1 || t.remu_retry_action > 3)) std::abort();
            // A MU_ID the registry holds brings its transmission entry.
            if (c->mu_id == fuzz_support::kRegisteredMuId &&
                (c->muid_index != 0 || c->tx_index != fuzz_support::kRegisteredTx))
                std::abort();
            break;
        case TC_PARSE_ERROR:
            break;
        default:
            std::abort();
    }
    if (c->snacr_len > TC_SNACR_BUFFER_SIZE) std::abort();
    return 0;
}
