// A send-task workspace for the parser fuzzers, made once at start-up: a
// throw-away node folder holding just what a parse touches (the control
// segment with one connection, the MU_ID segment with one registered MU_ID,
// the send direction's table semaphore), its log sent to /dev/null so that
// a long run leaves nothing behind, and the folder removed at exit. Each run
// then gives the parser an exactly sized copy of its input, so that any
// read past the unit is caught by the address sanitizer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tc/common/shared_state.h"
#include "tc/common/tests/support/fuzz_node.h"
#include "tc/send/ts_workspace.h"
#include "zelco.h"

namespace fuzz_support {

// The MU_ID that the registry of connection 0 holds, and its transmission index.
constexpr int32_t kRegisteredMuId = 1;
constexpr int32_t kRegisteredTx = 3;

[[nodiscard]] inline ts_tws* make_workspace() {
    constexpr uint16_t kMuidPool = 4;
    fuzz_node::create({{TC_CONTROL_SEGMENT, static_cast<uint32_t>(sizeof(tc_control_segment))},
                       {TC_MUID_SEGMENT, tc_muid_segment_size(kMuidPool)}},
                      {TC_SND_SEMA});

    auto* ws = static_cast<ts_tws*>(co_init_task("zeltcps", sizeof(ts_tws), 0));
    if (!ws) fuzz_node::give_up("workspace");
    tws* c = ts_common(ws);
    c->ctl = static_cast<tc_control_segment*>(co_shmfind(ws, TC_CONTROL_SEGMENT));
    c->muid_seg = static_cast<tc_muid_segment*>(co_shmfind(ws, TC_MUID_SEGMENT));
    if (!c->ctl || !c->muid_seg || co_open_sema4(ws, TC_SND_SEMA, &c->table_sema, 0, 1) != 0)
        fuzz_node::give_up("attach");
    std::memcpy(c->ctl->conn[0].name, "FUZZCONN", 8);
    c->ctl->conn_count = 1;

    // Connection 0, send direction: one entry, MU_ID 1, in the registry list.
    tc_muid_segment* seg = c->muid_seg;
    fuzz_node::empty_registry(seg, kMuidPool);
    seg->pool = {kMuidPool, 1, 1, kMuidPool - 1};
    tc_muid_entry* e = tc_muid_entry_at(seg, 0);
    e->in_use = 1;
    e->next_free = TC_NO_ENTRY;
    e->mu_id = kRegisteredMuId;
    e->state = static_cast<uint16_t>(MUID_STATE::IN_TRANSIT);
    e->instance = 1;
    e->tx_index = kRegisteredTx;
    seg->registry[0][0].first = seg->registry[0][0].last = 0;
    seg->registry[0][0].next_mu_id = 2;

    c->conn = 0;
    c->dir = static_cast<uint16_t>(TC_DIRECTION::SEND);
    c->cur_sl_id = TC_NO_ELEMENT;
    c->muid_index = c->tx_index = c->cmuq_index = TC_NO_ENTRY;
    return ws;
}

[[nodiscard]] inline ts_tws* workspace() {
    static ts_tws* ws = make_workspace();
    return ws;
}

// The buffers of one run, each exactly as large as the engine's.
struct run_buffers {
    std::unique_ptr<uint8_t[]> data, report, snacr;
    run_buffers(ts_tws* ws, const uint8_t* input, size_t size)
        : data(new uint8_t[size ? size : 1]), report(new uint8_t[TC_SNACR_BUFFER_SIZE]),
          snacr(new uint8_t[TC_SNACR_BUFFER_SIZE]) {
        if (size) std::memcpy(data.get(), input, size);
        tws* c = ts_common(ws);
        c->data_buffer = data.get();
        c->data_length = static_cast<uint16_t>(size);
        c->snacr_buf = report.get();
        c->snacr_len = 0;
        ws->ts.remu_snacr = snacr.get();
    }
    ~run_buffers() = default;
};

}  // namespace fuzz_support
