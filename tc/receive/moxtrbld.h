// The control MUs the receive engine sends (module moxtrbld): the completion
// report CRMU, the error report REMU with its condition report, and the
// reset acknowledgement RAMU, byte for byte. Each writes into the caller's
// buffer, stores the length written and returns 0.
#pragma once

#include <cstdint>

#include "tc/cpic/tr_workspace.h"
#include "tc/formats/ds_date_time.h"

// last_byte 0xFFFFFFFF: no byte position; last structure and last byte are
// written only for state SUSPENDED.
uint16_t tr_build_crmu(tr_tws* ws, uint16_t* length, uint8_t* buffer, int32_t mu_id, int16_t mu_instance,
                       uint16_t terminate, uint16_t mu_id_state, uint16_t last_structure, uint32_t last_byte);
uint16_t tr_build_ramu(tr_tws* ws, uint16_t* length, uint8_t* buffer, int32_t next_mu_id,
                       const ds_date_time& reset_time, const uint8_t* reset_time_bytes, uint16_t reset_time_length);
// local_names: the local RGN in the first 8 bytes, REN in the last 8.
uint16_t tr_build_remu(tr_tws* ws, uint16_t* length, uint8_t* buffer, int32_t mu_id, int16_t mu_instance,
                       uint8_t retry_action, const char local_names[16], const uint8_t* snacr,
                       uint16_t snacr_length, uint32_t report_code);
