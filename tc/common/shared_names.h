// The names of a node's shared segments, semaphores and secure queues.
#pragma once

#include <cstdint>

#include "tc/common/shared_base.h"

// ---------------------------------------------------------------- names

constexpr const char TC_CONTROL_SEGMENT[] = "MOXNGCTL";
constexpr const char TC_TXLIST_SEGMENT[] = "MOXTCTXS";
constexpr const char TC_MUID_SEGMENT[] = "MOXTCMUS";
constexpr const char TC_CMUQ_SEGMENT[] = "MOXTCCQS";

constexpr const char TC_SSS_SEMA[] = "MOXNGSSS";   // task totals, hold block, token slots, local names
constexpr const char TC_SND_SEMA[] = "MOXNGSND";   // send direction's tables
constexpr const char TC_RCV_SEMA[] = "MOXNGRCV";   // receive direction's tables
constexpr const char TC_FRS_SEMA[] = "MOXNGFRS";   // the three pool headers and free chains
// The table semaphore of each direction, indexed by TC_DIRECTION.
constexpr const char* const TC_TABLE_SEMA[TC_DIRECTIONS] = {TC_SND_SEMA, TC_RCV_SEMA};

// Secure queues with the element size and mode that co_open_secq is given.
struct tc_secq_def {
    const char* name;
    uint16_t element_size;
    const char* mode;
};
constexpr uint16_t TC_SECQ_COUNT = 100;    // the count argument of co_open_secq
constexpr tc_secq_def TC_MUI_QUEUE = {"ZELTCMUI", 128, "DX"};   // tc_muid_record, tc_registry_record
constexpr tc_secq_def TC_SEQ_QUEUE = {"ZELNGSEQ", 512, "DX"};   // ds_control_block: the secure list
constexpr tc_secq_def TC_HLD_QUEUE = {"ZELTCHLD", 64, "DX"};    // tc_hold_record
constexpr tc_secq_def TC_RTQ_QUEUE = {"ZELNGRTQ", 32, "F "};    // ds_routing_notice
// In the order a task opens them at start-up.
constexpr tc_secq_def TC_SECURE_QUEUES[4] = {TC_MUI_QUEUE, TC_SEQ_QUEUE, TC_HLD_QUEUE, TC_RTQ_QUEUE};

// Token slot n stands for the token queue named with "%s%3.3d" from this
// prefix and n: ZELTC000 ... ZELTC999, ZELTC1000 ... ZELTC15999.
constexpr const char TC_TOKEN_PREFIX[] = "ZELTC";
