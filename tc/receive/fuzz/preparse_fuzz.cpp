// libFuzzer target: tr_preparser on whatever a partner could send as the
// first record of a unit. The preparse must end in one of its results,
// never read outside the record, keep the MU_ID and instance in range and
// together where a unit needs both, and leave no report longer than an
// error report carries.
//
// New inputs go to the first folder; the committed seeds are only read:
//   tc_receive_preparse_fuzz -max_total_time=60 -max_len=300 NEW-DIR tc/receive/fuzz/corpus/tc_receive_preparse_fuzz
#include <cstdlib>

#include "tc/receive/fuzz/fuzz_workspace.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/moxtrsna.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > TC_DATA_BUFFER_SIZE) return 0;
    tr_tws* ws = rcv_fuzz::workspace();
    tws* c = tr_common(ws);
    rcv_fuzz::put_record(ws, data, size);
    c->snacr_len = 0;
    c->sense_code = 0;
    const TC_EVENT r = tr_preparser(ws);
    const uint16_t type = ws->tr.mu_type;
    switch (r) {
        case TC_RCV_GOT_DMU:
            if (type != RCV_MU_DTMU && type != RCV_MU_DCMU && type != RCV_MU_DRMU) std::abort();
            if ((c->mu_id == 0) != (c->mu_instance == 0)) std::abort();
            if (ws->tr.first_segment != 1 || ws->tr.header_fill != 0 || ws->tr.prev_gds_id != 0) std::abort();
            break;
        case TC_RCV_GOT_SEMU:
            if (type != RCV_MU_SEMU || (c->mu_id == 0) != (c->mu_instance == 0)) std::abort();
            break;
        case TC_RCV_GOT_CQMU:
            if (type != RCV_MU_CQMU || c->mu_id < 1 || c->mu_instance < 1) std::abort();
            break;
        case TC_RCV_GOT_PRMU:
            if (type != RCV_MU_PRMU || c->mu_id < 1) std::abort();
            break;
        case TC_RCV_GOT_RRMU:
            if (type != RCV_MU_RRMU || c->mu_id < 1) std::abort();
            if (ws->tr.raw_resynch_length < 8 || ws->tr.raw_resynch_length > 11) std::abort();
            break;
        case TC_RCV_GOT_UNKNOWN:
            if (type != RCV_MU_UNKNOWN || c->sense_code != TR_RC_UNKNOWN_MU || c->snacr_len != 10) std::abort();
            break;
        case TC_RCV_PREPARSE_FAILED:
            // Only the code of a failed preparse is kept.
            if (c->snacr_len != 0) std::abort();
            break;
        default:
            std::abort();
    }
    if (c->mu_id < 0 || c->mu_instance < 0) std::abort();
    if (c->snacr_len > TR_SNACR_MAX_LENGTH) std::abort();
    if (c->cur_sl_id != 0xFFFF || c->sl_entry_len != 0) std::abort();
    return 0;
}
