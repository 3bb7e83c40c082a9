// The records of the MU_ID registry mirrored to the secure queue ZELTCMUI.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tc/common/shared_base.h"

// ---------------------------------------------------------------- ZELTCMUI records

// One per tc_muid_entry; the system writes these and never reads them back.
struct tc_muid_record {
    char conn_name[16];
    uint16_t direction;
    uint8_t zero_18[2];
    int32_t mu_id;             // never 0
    uint16_t state;            // MUID_STATE
    int16_t instance;
    uint16_t sl_entry_id;
    uint8_t zero_30[2];
    uint8_t sl_entry_key[8];
    uint32_t sense_code;
    uint16_t conv_failed;
    uint16_t disposition;      // MU_DISPOSITION
    uint8_t zero_48[4];
};
static_assert(sizeof(tc_muid_record) == 52);
static_assert(offsetof(tc_muid_record, direction) == 16);
static_assert(offsetof(tc_muid_record, mu_id) == 20);
static_assert(offsetof(tc_muid_record, state) == 24);
static_assert(offsetof(tc_muid_record, instance) == 26);
static_assert(offsetof(tc_muid_record, sl_entry_id) == 28);
static_assert(offsetof(tc_muid_record, sl_entry_key) == 32);
static_assert(offsetof(tc_muid_record, sense_code) == 40);
static_assert(offsetof(tc_muid_record, conv_failed) == 44);
static_assert(offsetof(tc_muid_record, disposition) == 46);
static_assert(offsetof(tc_muid_record, zero_48) == 48);

// One per tc_muid_registry; MU_ID 0 at +20 tells it from a tc_muid_record.
struct tc_registry_record {
    char conn_name[16];
    uint16_t direction;
    uint8_t zero_18[2];
    int32_t mu_id_zero;
    uint8_t resynch_stamp[20];
    uint16_t resynch_needed;   // 1 when registry_flags holds REG_RESYNCH_NEEDED
    uint16_t zero_46;
    int32_t next_mu_id;
};
static_assert(sizeof(tc_registry_record) == 52);
static_assert(offsetof(tc_registry_record, direction) == 16);
static_assert(offsetof(tc_registry_record, mu_id_zero) == 20);
static_assert(offsetof(tc_registry_record, resynch_stamp) == 24);
static_assert(offsetof(tc_registry_record, resynch_needed) == 44);
static_assert(offsetof(tc_registry_record, zero_46) == 46);
static_assert(offsetof(tc_registry_record, next_mu_id) == 48);
