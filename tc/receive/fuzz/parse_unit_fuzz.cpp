// libFuzzer target: a whole unit as the conversation layer delivers it,
// records cut at their LLs (a record whose LL does not fit the input ends
// it), through tr_preparser and then tr_parser until the suffix or a
// refusal. Every result must be one the parser gives, nothing may be read
// or written outside the record, the header area or the control block, and
// what the parse leaves must hold together: the header within its area, the
// control block within its buffer and its counts, a refusal with a report
// an error report can carry.
//
// New inputs go to the first folder; the committed seeds are only read:
//   tc_receive_parse_unit_fuzz -max_total_time=60 -max_len=8192 NEW-DIR
//       tc/receive/fuzz/corpus/tc_receive_parse_unit_fuzz
#include <cstdlib>
#include <cstring>

#include "tc/formats/ds_control_block.h"
#include "tc/receive/fuzz/fuzz_workspace.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/moxtrsna.h"
#include "zel_cursor.h"

namespace {

void check_control_block(tr_tws* ws) {
    tws* c = tr_common(ws);
    if (c->sl_entry_len > TC_SL_ENTRY_BUFFER_SIZE) std::abort();
    if (c->sl_entry_len == 0) return;
    const ds_control_block* cb = ds_cb(c->sl_entry_buf);
    if (ws->tr.mu_type == RCV_MU_DTMU) {
        if (cb->dest_count > DS_MAX_DESTINATIONS) std::abort();
        if (c->sl_entry_len != ds_cb_distribution_size(cb->dest_count)) std::abort();
    }
    if (cb->agent_correlation_length > sizeof cb->agent_correlation) std::abort();
    for (const ds_agent_name* a : {&cb->origin_agent, &cb->dest_agent, &cb->report_agent, &cb->server_name})
        if (a->length > sizeof a->name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tr_tws* ws = rcv_fuzz::workspace();
    tws* c = tr_common(ws);
    c->snacr_len = 0;
    c->sense_code = 0;
    zel::byte_reader in(data, size);
    bool first = true;
    while (!in.empty()) {
        uint16_t ll = 0;
        std::span<const uint8_t> record;
        if (!in.peek_u16(0, ll) || (ll & 0x7FFF) < 2 || !in.get_bytes(ll & 0x7FFF, record)) break;
        rcv_fuzz::put_record(ws, record.data(), record.size());
        if (first) {
            first = false;
            if (tr_preparser(ws) != TC_RCV_GOT_DMU) return 0;
            // The reception machine reads a DCMU's control block back first.
            if (ws->tr.mu_type == RCV_MU_DCMU) {
                std::memset(c->sl_entry_buf, 0, DS_CB_HEADER_SIZE);
                c->sl_entry_len = DS_CB_HEADER_SIZE;
                c->cur_sl_id = 1;
            }
        }
        const TC_EVENT r = tr_parser(ws);
        if (ws->tr.header_fill > TR_HEADER_AREA_SIZE) std::abort();
        check_control_block(ws);
        if (r == TC_PARSE_ERROR) {
            if (c->sense_code == 0 || c->snacr_len > TR_SNACR_MAX_LENGTH) std::abort();
            return 0;
        }
        if (r < TC_RCV_MORE_DATA || r > TC_RCV_SUFFIX) std::abort();
        if (c->snacr_len != 0) std::abort();
        if (r == TC_RCV_SUFFIX) {
            if (!ws->tr.header_parsed || ds_cb(c->sl_entry_buf)->restart_structure != DS_STRUCT_SUFFIX) std::abort();
            return 0;
        }
    }
    return 0;
}
