// The receive engine's code-point trees and their field handlers (module
// moxtrtbl).
//
// Four trees, each a root row for ng_gen_prs_env:
//   tr_preparse_tree  the first record of every unit: CQMU, PRMU, RRMU, SEMU
//                     and the prefixes of DTMU, DRMU and DCMU, one of seven;
//   tr_dtmu_tree      a DTMU's reassembled header (prefix, transport command,
//                     destination list);
//   tr_drmu_tree      a DRMU's reassembled header (prefix, report command,
//                     report-to DSU/user, report information), without its
//                     condition report;
//   tr_dcmu_tree      a DCMU's continuation prefix.
// The handlers check each value and store it in the workspace or in the
// control block in the workspace's control-block buffer, which the caller has
// created (DTMU, DRMU) or read back (DCMU) before the parse. A refused value
// ends the parse with a condition report: -1 after one of the library's
// builders, -2 after a report of the engine's own (service parameters), or,
// in the preparse, -2 with only the sense code set (MU_ID and instance).
//
// Before a DTMU header is parsed the caller zeroes the scratch destination
// and the user-entry flag; for a DCMU it sets the restart position to 1.
// Every value is read through a bounds-checked cursor over the element the
// parser hands over, and every fixed field is written within its size.
#pragma once

#include <cstdint>

#include "tc/cpic/tr_workspace.h"
#include "tc/formats/ds_control_block.h"
#include "zelng.h"

// Messages of the handlers.
constexpr uint32_t TR_MSG_BAD_MUID = 40457;          // "%ld|%s|%hu|%s"
constexpr uint32_t TR_MSG_BAD_INSTANCE = 40458;      // "%hd|%s|%hu|%s|%ld"
constexpr uint32_t TR_MSG_BAD_RESYNCH_TIME = 40459;  // "%s"

// The sense code of a preparse refusal (MU_ID or instance not above 0).
constexpr uint32_t TR_SENSE_BAD_MUID = 0x100B000F;

// The code-point trees (each a root row).
extern const snads_parse_row tr_preparse_tree[1];
extern const snads_parse_row tr_dtmu_tree[1];
extern const snads_parse_row tr_drmu_tree[1];
extern const snads_parse_row tr_dcmu_tree[1];

// ---------------------------------------------------------------- field handlers
//
// Only the parser calls them, through the rows, as
// handler(workspace, 0, element, cookie, buffer, 0, value length); the value
// starts at buffer + element->value_offset. Results: 0, -1 (a builder's
// report), -2 (the handler's own report or sense code).

#define TR_PFN(name)                                                                                             \
    int16_t name(void* ws, uint32_t reserved, const ng_element* e, void* cookie, const uint8_t* buffer,       \
                 uint32_t reserved2, uint32_t value_length)

// Preparse tree.
TR_PFN(tr_pfn_snarc);       // SEMU report code
TR_PFN(tr_pfn_muid_p);      // MU_ID of every unit, an RRMU's next MU_ID
TR_PFN(tr_pfn_muinst_p);    // MU instance
TR_PFN(tr_pfn_time);        // RRMU reset time

// DTMU and DRMU trees.
TR_PFN(tr_pfn_hopcnt);
TR_PFN(tr_pfn_muid_f);
TR_PFN(tr_pfn_distflags);
TR_PFN(tr_pfn_svcparms);
TR_PFN(tr_pfn_svrbcnt);
TR_PFN(tr_pfn_orgnagt);
TR_PFN(tr_pfn_server);
TR_PFN(tr_pfn_orgnrgn);
TR_PFN(tr_pfn_orgnren);
TR_PFN(tr_pfn_orgndgn);
TR_PFN(tr_pfn_orgnden);
TR_PFN(tr_pfn_sqnodtm);
TR_PFN(tr_pfn_agtcrl);
TR_PFN(tr_pfn_rptrgn);
TR_PFN(tr_pfn_rptren);
TR_PFN(tr_pfn_rptdgn);
TR_PFN(tr_pfn_rptden);
TR_PFN(tr_pfn_rptsvcpms);
TR_PFN(tr_pfn_rptagt);
TR_PFN(tr_pfn_dstagt);
TR_PFN(tr_pfn_dstrgn);
TR_PFN(tr_pfn_dstren);
TR_PFN(tr_pfn_dstdgn);
TR_PFN(tr_pfn_dstden);
TR_PFN(tr_pfn_dstuser);     // end of a destination user: one destination entry
TR_PFN(tr_pfn_dest);        // end of a destination: one entry when it named no user
TR_PFN(tr_pfn_rptgrgn);
TR_PFN(tr_pfn_rptgren);
TR_PFN(tr_pfn_rptdtm);
TR_PFN(tr_pfn_rcvrgn);
TR_PFN(tr_pfn_rcvren);

// DCMU tree.
TR_PFN(tr_pfn_rbpos);

#undef TR_PFN

// ---------------------------------------------------------------- value forms
//
// Each takes the handler's element, cookie, buffer and value length, stores
// the value and returns 0, or builds the library's report and returns -1.

// A name (RGN, REN, DGN, DEN) in code set 0xF110 into an 8-byte local field,
// zero-padded behind the translated bytes (also when the translation fails).
int16_t tr_get_xxn(tr_tws* ws, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t value_length,
                   char (&target)[8]);
// A TP name as received, 1 to 8 bytes; a leading blank (X'40') is refused.
[[nodiscard]] int16_t tr_get_tp_name(tr_tws* ws, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t value_length,
                       ds_agent_name& target);
// An 8- to 11-byte date-time at `offset` bytes into the value, decoded into
// `target`, which is written even when the value is refused.
[[nodiscard]] int16_t tr_get_datetime(tr_tws* ws, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t offset,
                        uint32_t length, ds_date_time& target);
