// The send engine's message-unit builders (module moxtsbld).
//
// ts_build_dmu writes the current distribution's DTMU, DCMU or DRMU into
// data_buffer one piece at a time, each piece to be sent before the next is
// built, so that a distribution of any size needs only the one 32767-byte
// buffer. It reads the agent object itself; the server object's bytes are
// put into the buffer by the caller and only framed here. The control-MU
// builders write one whole CQMU, PRMU, RRMU or SEMU into cmu_buffer. Every
// unit is written through a bounds-checked byte_writer: a unit that would
// not fit its buffer is refused, never cut or overrun.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/formats/ds_control_block.h"
#include "tc/send/ts_workspace.h"
#include "zel_cursor.h"

// dmu_build_step: the structure that the next call of ts_build_dmu writes.
constexpr uint16_t TS_STEP_TRANSPORT = 0x1570;      // transport prefix: first piece of a DTMU
constexpr uint16_t TS_STEP_CONTINUATION = 0x157B;   // continuation prefix: first piece of a DCMU
constexpr uint16_t TS_STEP_SNACR = 0x1532;          // condition report: rest of a DRMU
constexpr uint16_t TS_STEP_AGENT = 0x1573;          // agent object
constexpr uint16_t TS_STEP_SERVER_FIRST = 0x1574;   // first server-object segment
constexpr uint16_t TS_STEP_SERVER_MORE = 0xFEFE;    // further server-object segment
constexpr uint16_t TS_STEP_SUFFIX = 0x157F;         // DS suffix
constexpr uint16_t TS_STEP_DONE = 0xFFFF;           // the unit is complete

// Largest piece, and the bytes of agent object that fit one X'1573' segment.
constexpr uint16_t TS_PIECE_MAX = 0x7FFF;
constexpr uint32_t TS_AGENT_OBJECT_MAX = TS_PIECE_MAX - 4;
// The caller reads server data into the buffer from this offset on.
constexpr uint16_t TS_SERVER_OFFSET_FIRST = 4;   // a new X'1574' structure: LL and ID
constexpr uint16_t TS_SERVER_OFFSET_MORE = 2;    // its continuation: LL only

// Report codes of a build that failed.
constexpr uint32_t TS_SENSE_OBJECT_ERROR = 0x08790002;     // an object cannot be read or sent
constexpr uint32_t TS_SENSE_SERVER_UNAVAILABLE = 0x08A60001;

// Messages of the builders (the others are the secure-list services' own).
constexpr uint32_t TS_MSG_AGENT_READ = 40540;        // "%hx|%s"
constexpr uint32_t TS_MSG_SERVER_RESTART = 40546;    // "%hx|%s"

// Builds the next piece of the current distribution's DMU: a DRMU for a
// report, a DCMU when the control block holds a restart point, else a DTMU.
// action: TC_BUILD_FIRST starts a unit; TC_BUILD_NEXT builds the next piece
// (at a server step: more server data follow); TC_BUILD_LAST at a server
// step: the data in the buffer are the server object's last. Results:
// TC_BUILD_MORE (a piece is in data_buffer/data_length, more follow),
// TC_BUILD_SERVER_NEXT (a piece is ready; read server data into the buffer
// from *header_offset on next), TC_BUILD_COMPLETE (the piece ends the unit),
// TC_BUILD_ERROR (sense_code set, snacr_len 0, nothing to send).
// *server_start is set by TC_BUILD_FIRST: 1, or the restart position of a
// DCMU that resumes inside the server object.
[[nodiscard]] TC_EVENT ts_build_dmu(ts_tws* ws, TC_EVENT action, uint16_t* header_offset, uint32_t* server_start);
[[nodiscard]] TC_EVENT ts_build_dtmu(ts_tws* ws, TC_EVENT action, uint16_t* header_offset, uint32_t* server_start);
[[nodiscard]] TC_EVENT ts_build_dcmu(ts_tws* ws, TC_EVENT action, uint16_t* header_offset, uint32_t* server_start);
[[nodiscard]] TC_EVENT ts_build_drmu(ts_tws* ws, TC_EVENT action);

// Control MUs into cmu_buffer and cmu_length; each returns 0.
uint16_t ts_build_cqmu(ts_tws* ws, int32_t mu_id, int16_t instance);
uint16_t ts_build_prmu(ts_tws* ws, int32_t mu_id);
uint16_t ts_build_rrmu(ts_tws* ws, int32_t next_mu_id, const tc_date_time* reset_time);
// mu_id 0: the error names no distribution, and MU_ID and instance are left out.
uint16_t ts_build_semu(ts_tws* ws, int32_t mu_id, int16_t instance, uint32_t report_code);

// The two halves of a name pair, each up to its first zero byte and in the
// SNA/DS name code set, as subfields X'01' and X'02'; returns their bytes.
// The caller writes the outer L and T.
[[nodiscard]] uint16_t ts_bld_name(ts_tws* ws, const char group[8], const char element[8], zel::byte_writer& out);
// The 9- or 11-byte date-time value; returns its length.
[[nodiscard]] uint16_t ts_bld_time(ts_tws* ws, const tc_date_time* time, zel::byte_writer& out);
// The service-parameter entries of kind 1 (distribution: 1, 2, 3, 4),
// 2 (report: 1, 2, 4) or 9 (report services of a distribution: 1, 2, 4);
// *count gets the number written. The caller writes L and T.
void ts_add_service(ts_tws* ws, zel::byte_writer& out, const ds_control_block* cb, uint16_t* count, uint16_t kind);
// 0 when both 8-byte halves hold the same characters before their first zero
// byte, else the first non-zero byte difference.
[[nodiscard]] int ts_compare_dsu(ts_tws* ws, const char a[16], const char b[16]);
[[nodiscard]] int ts_compare_user(ts_tws* ws, const char a[16], const char b[16]);
