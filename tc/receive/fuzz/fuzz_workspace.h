// A receive-task workspace for the parser fuzzers, made once at start-up on a
// throw-away node that holds only what a parse touches: the control segment
// with connection 0, an empty MU_ID registry and the receive direction's
// table semaphore. Each record is handed to the parser in an exactly sized
// copy, so that a read past it is caught by the sanitizer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "tc/common/shared_state.h"
#include "tc/common/tests/support/fuzz_node.h"
#include "tc/cpic/tr_workspace.h"
#include "zelco.h"

namespace rcv_fuzz {

[[nodiscard]] inline tr_tws* make_workspace() {
    constexpr uint16_t kPool = 2;
    fuzz_node::create({{TC_CONTROL_SEGMENT, sizeof(tc_control_segment)},
                       {TC_MUID_SEGMENT, tc_muid_segment_size(kPool)}},
                      {TC_RCV_SEMA});
    auto* ws = static_cast<tr_tws*>(co_init_task("zeltr", sizeof(tr_tws), 0));
    if (!ws) fuzz_node::give_up("workspace");
    tws* c = tr_common(ws);
    c->ctl = static_cast<tc_control_segment*>(co_shmfind(ws, TC_CONTROL_SEGMENT));
    c->muid_seg = static_cast<tc_muid_segment*>(co_shmfind(ws, TC_MUID_SEGMENT));
    if (!c->ctl || !c->muid_seg || co_open_sema4(ws, TC_RCV_SEMA, &c->table_sema, 0, 1) != 0)
        fuzz_node::give_up("attach");
    std::memcpy(c->ctl->conn[0].name, "FUZZCONN", 8);
    c->ctl->conn_count = 1;
    fuzz_node::empty_registry(c->muid_seg, kPool);

    c->conn = 0;
    c->dir = static_cast<uint16_t>(TC_DIRECTION::RECEIVE);
    c->muid_index = c->tx_index = c->cmuq_index = TC_NO_ENTRY;
    c->snacr_buf = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TC_SNACR_BUFFER_TAG));
    c->sl_entry_buf = static_cast<uint8_t*>(co_malloc(ws, TC_SL_ENTRY_BUFFER_SIZE, 1, TC_SL_ENTRY_BUFFER_TAG));
    ws->tr.header_area = static_cast<uint8_t*>(co_malloc(ws, TR_HEADER_AREA_SIZE, 1, TR_HEADER_AREA_TAG));
    if (!c->snacr_buf || !c->sl_entry_buf || !ws->tr.header_area) fuzz_node::give_up("buffers");
    return ws;
}

[[nodiscard]] inline tr_tws* workspace() {
    static tr_tws* ws = make_workspace();
    return ws;
}

// Puts one record in the data buffer as an exactly sized copy that lives
// until the next call.
inline void put_record(tr_tws* ws, const uint8_t* data, size_t size) {
    static std::unique_ptr<uint8_t[]> copy;
    copy.reset(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    tws* c = tr_common(ws);
    c->data_buffer = copy.get();
    c->data_length = static_cast<uint16_t>(size);
}

}  // namespace rcv_fuzz
