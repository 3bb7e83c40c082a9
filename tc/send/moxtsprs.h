// The send engine's parsers of what the partner sends back (module moxtsprs):
// the control message units CRMU, REMU and RAMU, and the SNA condition report
// that follows a REMU.
//
// Both entry points hand the unit in data_buffer to the general-services
// parser with a code-point tree; the field handlers named by the rows check
// each value and store it in the engine's fields of the workspace. A value
// that a handler refuses sets parse_error and is logged; a unit that breaks
// the tree comes back as a condition report whose code goes to sense_code.
// Every value is read through a bounds-checked cursor over the element the
// parser hands over.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/formats/snads_ids.h"
#include "tc/send/ts_workspace.h"
#include "zelng.h"

// Messages of the parsers.
constexpr uint32_t TS_MSG_BAD_MUID = 40457;          // "%ld|%s|%hu|%s"
constexpr uint32_t TS_MSG_BAD_INSTANCE = 40458;      // "%hd|%s|%hu|%s|%ld"
constexpr uint32_t TS_MSG_BAD_RESET_TIME = 40460;    // "%s"
constexpr uint32_t TS_MSG_INCOMPLETE = 40461;        // "%s|%s"
constexpr uint32_t TS_MSG_CMU_UNPARSED = 40462;      // "%04.4hx|%04.4hx|%s"
constexpr uint32_t TS_MSG_BAD_ACTION = 40513;        // "%hu|%s|%hu"
constexpr uint32_t TS_MSG_BAD_LAST_BYTE = 40514;     // "%lu|%lu|%s|%hu"
constexpr uint32_t TS_MSG_LAST_IS_HEADER = 40515;    // "%hx|%s|%hu"
constexpr uint32_t TS_MSG_LAST_UNKNOWN = 40516;      // "%hx|%s|%hu"
constexpr uint32_t TS_MSG_NAME_XLATE = 40517;        // "%s|%hu|%hx"


// Reset value of cmu_kind: no unit matched yet.
constexpr uint16_t TS_CMU_NONE = TC_PARSE_ERROR;
// crmu_last_byte when the partner reported no position.
constexpr uint32_t TS_NO_LAST_BYTE = 0xFFFFFFFF;

// Days of each month, January first: a common year, then a year divisible by 4.
extern const uint16_t days_in_month[2][12];

// The code-point trees (each a root row).
extern const snads_parse_row cmu_parse_tree[1];
extern const snads_parse_row snacr_parse_tree[1];

// Parses the unit in data_buffer as a CRMU, REMU or RAMU: TC_GOT_CRMU,
// TC_GOT_REMU, TC_GOT_RAMU or TC_PARSE_ERROR.
[[nodiscard]] uint16_t ts_parse_cmu(ts_tws* ws);
// Looks for the condition report of the last REMU in data_buffer:
// TC_SNACR_PARSED, TC_SNACR_PENDING (none in this unit) or TC_PARSE_ERROR.
[[nodiscard]] uint16_t ts_parse_snacr(ts_tws* ws);

// Field handlers: only the parser calls them, through the rows.
[[nodiscard]] int16_t ts_pfn_crmu(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                    uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_remu(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                    uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_ramu(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                    uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_indflags(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                        uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_muid(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                    uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_muinst(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_laststruc(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                         uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_lastbyte(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                        uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_action(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_rcvrgn(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_rcvren(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_time(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                    uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_snacr(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                     uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_snarc(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                     uint32_t value_length);
[[nodiscard]] int16_t ts_pfn_suprpt(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length);

// Decodes a 9- to 11-byte SNA/DS date-time value into year, month, day,
// hour, minute, second, hundredths, zone hours and zone minutes: 0 valid,
// 1 invalid (out is then not to be used).
[[nodiscard]] uint16_t ts_get_datetime(ts_tws* ws, const uint8_t* value, uint16_t length, int16_t out[9]);

// Converts a received name half (the element's value) into the local code
// set, zero-filled to 8 bytes; a conversion failure logs 40517 and sets
// parse_error. Always 0.
[[nodiscard]] uint16_t ts_get_name(ts_tws* ws, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t value_length,
                     char destination[8]);
