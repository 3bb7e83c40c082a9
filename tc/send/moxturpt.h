// Distribution reports (module moxturpt): a terminated distribution whose
// originator asked to hear of failures becomes a report entry on the secure
// list, carrying the failure's SNA condition report with the distribution's
// destinations, and is handed to routing with a routing notice on ZELNGRTQ.
// Also the system's date-time stamp.
//
// Both agents call these with their common workspace prefix.
#pragma once

#include <cstdint>
#include <ctime>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tws.h"
#include "tc/formats/ds_control_block.h"

constexpr uint32_t TC_MSG_REPORT_NO_MEMORY = 40586;

// A report entry's condition report is one structure: its LL cannot exceed
// 32767 bytes (bit 15 is the continuation bit).
constexpr uint16_t TC_REPORT_MAX_LENGTH = 0x7FFF;
// The smallest condition report: LL, X'1532' and the report-code subfield.
constexpr uint16_t TC_REPORT_MIN_LENGTH = 10;

// Turns the distribution `sl_entry_id` into a report entry with the given
// condition report (cr_length bytes, LL included) and the names of the node
// that reported the error (or none), adds the entry, discards the
// distribution and queues the routing notice. Failures of the queues end
// every transmission task; broken arguments are a fatal internal error.
void tu_gen_report(tws* ws, uint16_t sl_entry_id, uint32_t report_code, uint16_t cr_length, const uint8_t* cr,
                   const ds_node_names* receivers);

// Builds the report entry for the control block loaded in sl_entry_buf into
// `block` (DS_CB_MAX_SIZE bytes) and gives its length. The report code is
// not used. When the destinations do not all fit the 32767 bytes of one
// condition report, the report names as many as fit, in order.
void tu_build_report(tws* ws, uint32_t report_code, uint16_t cr_length, const uint8_t* cr,
                     const ds_node_names* receivers, uint16_t* entry_length, uint8_t* block);

// Now: year to second in UTC, hundredths 0, then the local offset from UTC
// (zone hours and minutes carry the same sign).
void tu_set_timestamp(tws* ws, tc_date_time* stamp);
// The same stamp for the moment `t`, in the process's time zone.
void tu_timestamp_at(time_t t, tc_date_time* stamp);
