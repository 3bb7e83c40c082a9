// The records of the MU_ID registry mirrored to the secure queue ZELTCMUI,
// and of the connections' holds in ZELTCHLD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tc/common/shared_base.h"

// ---------------------------------------------------------------- ZELTCMUI records

// One per tc_muid_entry; the system reads these back only after a reboot,
// to build the registry again.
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

// ---------------------------------------------------------------- ZELTCHLD records

// The element of ZELTCHLD: one per connection at most, added by its first
// write and rewritten after, never deleted by the agents. Read by the node's
// services, so every offset is fixed.
struct tc_hold_record {
    uint16_t zero;         // 0
    uint16_t hold_type;    // TC_HOLD_TYPE, 0 after a release
    char conn_name[16];    // copied from the connection entry
    uint32_t hold_time;    // seconds since 1970 the hold was raised, 0 after a release
};
static_assert(std::is_standard_layout_v<tc_hold_record>);
static_assert(sizeof(tc_hold_record) == 24);
static_assert(offsetof(tc_hold_record, zero) == 0);
static_assert(offsetof(tc_hold_record, hold_type) == 2);
static_assert(offsetof(tc_hold_record, conn_name) == 4);
static_assert(offsetof(tc_hold_record, hold_time) == 20);
