// The common prefix of the transmission agents' task workspace.
//
// Both agents' workspaces begin with this record, so that the common services
// and the conversation layers work on either; the conversation layer's fields
// and then the engine's own fields follow it. It never leaves the process, so
// it holds native pointers and its layout is the compiler's.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tc/common/shared_state.h"
#include "zelco.h"

// Buffers the start-up allocates with co_malloc, with their tags.
constexpr uint32_t TC_DATA_BUFFER_SIZE = 0x7FFF;
constexpr const char TC_DATA_BUFFER_TAG[] = "MOXTCTXB";
constexpr uint32_t TC_SL_ENTRY_BUFFER_SIZE = 33712;
constexpr const char TC_SL_ENTRY_BUFFER_TAG[] = "MOXNGSLB";
constexpr uint32_t TC_SNACR_BUFFER_SIZE = 1024;
constexpr const char TC_SNACR_BUFFER_TAG[] = "MOXTCSNA";

struct tws {
    uint32_t gs_handle;                 // General Server handle
    tc_control_segment* ctl;            // MOXNGCTL
    tc_txlist_segment* txlist;          // MOXTCTXS (mapped, unused, by the receive agent)
    tc_muid_segment* muid_seg;          // MOXTCMUS
    tc_cmuq_segment* cmuq_seg;          // MOXTCCQS
    co_secq_handle mui_queue;           // ZELTCMUI
    co_secq_handle seq_queue;           // ZELNGSEQ
    co_secq_handle rtq_queue;           // ZELNGRTQ
    co_secq_handle hld_queue;           // ZELTCHLD
    co_sema_handle frs_sema;            // MOXNGFRS
    co_sema_handle table_sema;          // MOXNGSND in the send agent, MOXNGRCV in the receive agent
    co_sema_handle sss_sema;            // MOXNGSSS
    uint16_t token_slot;                // the tc_token_slot this task holds
    uint8_t cmu_buffer[TC_CMU_MAX];     // control message unit about to be queued
    uint16_t cmu_length;
    uint8_t* data_buffer;               // TC_DATA_BUFFER_SIZE bytes
    uint16_t data_length;
    uint16_t cur_sl_id;                 // sl_entry_id of the entry in sl_entry_buf, 0xFFFF none
    uint8_t cur_sl_key[8];
    uint8_t* sl_entry_buf;              // TC_SL_ENTRY_BUFFER_SIZE bytes: the current ds_control_block
    uint16_t sl_entry_len;              // 0 no entry loaded
    uint16_t start_mode;                // START_MODE
    uint16_t conn;                      // connection index, TC_NO_CONN until bound
    uint16_t dir;                       // TC_DIRECTION of the program
    int16_t mu_instance;
    int32_t mu_id;                      // 0 none
    int32_t muid_index;                 // -1 none
    int32_t tx_index;                   // -1 none
    int32_t cmuq_index;                 // -1 none
    uint32_t sense_code;                // SNA report code, 0 none
    uint8_t* snacr_buf;                 // TC_SNACR_BUFFER_SIZE bytes: an SNA condition report
    uint16_t snacr_len;                 // 0 only sense_code is known
    uint16_t idle_state;                // IDLE_DETECTOR state
    uint16_t conv_control_state;        // DS_SEND_CONVERSATION_CONTROL state
    uint16_t conv_allocated;            // 1 while the conversation layer holds a conversation
};
static_assert(std::is_standard_layout_v<tws>);
