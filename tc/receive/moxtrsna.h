// SNA condition reports of the receive engine (module moxtrsna).
//
// Every error the receive engine finds in a received unit, or meets while it
// stores a distribution, becomes a condition report (X'1532': LL, ID, the
// report-code subfield X'067D' and up to three supplemental items
// [L][X'03'][data]) in the workspace's condition-report buffer, with its
// length and its report code. It stays there until the next report or code
// replaces it; an error report (REMU) later carries it to the partner.
//
// A REMU and the report behind it share one control-MU queue entry, so a
// report is never allowed to grow past what is left of that entry after the
// largest REMU: items that would carry it further are left out, the report
// code always goes out.
#pragma once

#include <cstdint>

#include "tc/common/shared_state.h"
#include "tc/cpic/tr_workspace.h"
#include "zelng.h"

// The largest REMU in front of a report: MU_ID, instance, retry action and
// two 8-byte names.
constexpr uint16_t TR_REMU_MAX_PREFIX = 39;
// The longest condition report this engine keeps, the same bound the
// general-services parser keeps for the reports it builds.
constexpr uint16_t TR_SNACR_MAX_LENGTH = TC_CMU_MAX - TR_REMU_MAX_PREFIX;
static_assert(TR_SNACR_MAX_LENGTH == NG_REPORT_MAX);
// A report without supplemental data.
constexpr uint16_t TR_SNACR_MIN_LENGTH = 10;

// Report codes of the parser's own reports.
constexpr uint32_t TR_RC_MISSING_STRUCTURE = 0x100B0001;
constexpr uint32_t TR_RC_REPEATED_STRUCTURE = 0x100B0003;
constexpr uint32_t TR_RC_LENGTH_RANGE = 0x100B0006;
constexpr uint32_t TR_RC_SHORT_SEGMENT = 0x100B0007;
constexpr uint32_t TR_RC_SEGMENTED = 0x100B0010;
constexpr uint32_t TR_RC_WRONG_PLACE = 0x100B0014;
constexpr uint32_t TR_RC_UNKNOWN_MU = 0x100C0001;
constexpr uint32_t TR_RC_SVCPM_UNKNOWN = 0x10030016;   // a service parameter of a type the node does not know
constexpr uint32_t TR_RC_SVCPM_VALUE = 0x10030017;     // a known one with a value it does not take

// Messages of the report wrappers.
constexpr uint32_t TR_MSG_MISSING_STRUCTURE = 40451;   // "%hx|%hx|%s|%s|%ld"
constexpr uint32_t TR_MSG_REPEATED_STRUCTURE = 40450;  // "%hx|%s|%s|%ld"
constexpr uint32_t TR_MSG_LENGTH_RANGE = 40454;        // "%hx|%hu|%hu|%s|%s|%ld"
constexpr uint32_t TR_MSG_SHORT_SEGMENT = 40453;       // "%hx|%hu|%s|%s|%ld"
constexpr uint32_t TR_MSG_SEGMENTED = 40452;           // "%hx|%s|%s|%ld"
constexpr uint32_t TR_MSG_WRONG_PLACE = 40455;         // "%hx|%hx|%s|%s|%ld"
constexpr uint32_t TR_MSG_SVCPM = 40463;               // "%04.4hx|%04.4hx|%hx|%hx|%hx|%s|%s|%ld"

// Builds the report for `code` with up to three items (length 0: no item;
// empty items are left out and the others move up) into the workspace's
// condition-report buffer and sets its length and the sense code, replacing
// what was there. Items that would carry the report past
// TR_SNACR_MAX_LENGTH are left out. A non-empty item without data is a
// fatal internal error. Returns 0.
uint16_t tr_build_snacr(tr_tws* ws, uint32_t code, const uint8_t* item1, uint16_t length1, const uint8_t* item2,
                        uint16_t length2, const uint8_t* item3, uint16_t length3);

// The parser's wrappers: each logs its message about the structure, then
// builds its report. All return 0.
// A structure that must come first was missing when `received` arrived.
uint16_t tr_snacr_sa(tr_tws* ws, uint16_t expected, uint16_t received);
// A structure that may occur once arrived again.
uint16_t tr_snacr_mr(tr_tws* ws, uint16_t id);
// A length out of range; the largest allowed length is the report's item
// unless it is 0.
uint16_t tr_snacr_lr(tr_tws* ws, uint16_t length, uint16_t id, uint16_t largest);
// A first segment shorter than its LL and ID.
uint16_t tr_snacr_le(tr_tws* ws, uint16_t length, uint16_t id);
// A structure that must come in one segment was segmented.
uint16_t tr_snacr_sg(tr_tws* ws, uint16_t id);
// `id` arrived after `previous`, which it may not follow (`prefix` names the
// unit's prefix and is not reported).
uint16_t tr_snacr_bc(tr_tws* ws, uint16_t prefix, uint16_t previous, uint16_t id);
// A service parameter (3 bytes as received) the node does not accept, with
// code TR_RC_SVCPM_UNKNOWN or TR_RC_SVCPM_VALUE.
uint16_t tr_snacr_svcpm(tr_tws* ws, uint32_t code, const uint8_t parameter[3]);

// The report code held in bytes 6 to 9 of the workspace's report.
[[nodiscard]] uint32_t tr_snacr_code(tr_tws* ws);
