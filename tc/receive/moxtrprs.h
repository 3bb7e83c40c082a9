// The receive parser (module moxtrprs): turns the logical records that the
// conversation layer delivers into the events of the receiving and the
// distribution reception machines.
//
// tr_preparser looks at the first record of every unit: it classifies the
// unit by its GDS ID, runs the preparse tree over it so that the MU_ID, the
// instance, a SEMU's report code and an RRMU's reset time reach the
// workspace, and starts the segment state afresh.
//
// tr_parser then takes every record of a DTMU, DCMU or DRMU, the preparsed
// first one included: it follows the segments of each GDS variable (LL bit
// X'8000': more segments follow), reassembles the header structures in the
// workspace's header area, creates the control block and parses the header
// (tr_parse_buffer), copies a DRMU's condition report into the control block,
// checks the order and lengths of the structures and classifies the pieces
// of the agent and server objects, whose data stay in the data buffer for
// the writers (a first or whole piece from byte 4, a middle or last piece
// from byte 2).
//
// The record is the common prefix's data buffer, data_length bytes. Every
// refusal leaves a condition report in the workspace and gives
// TC_PARSE_ERROR; no further record of that unit may reach the parser.
#pragma once

#include <cstdint>

#include "tc/cpic/tr_event.h"
#include "tc/cpic/tr_workspace.h"

// Messages of the parser.
constexpr uint32_t TR_MSG_UNKNOWN_MU = 40449;        // "%s|%hu"
constexpr uint32_t TR_MSG_MUID_INSTANCE = 40456;     // "%ld|%hd|%s|%s"
constexpr uint32_t TR_MSG_PREPARSE_FAILED = 40609;   // "%04.4hx|%04.4hx|%s|%s|%ld"
constexpr uint32_t TR_MSG_HEADER_FAILED = 40610;     // "%04.4hx|%04.4hx|%s|%s|%ld"
constexpr uint32_t TR_MSG_SHORT_RECORD = 40615;      // "%s"

// Largest GDS lengths (LL and ID included) of the structures the parser
// limits itself.
constexpr uint16_t TR_PREFIX_MAX = 18;            // X'1570', X'157C'
constexpr uint16_t TR_COMMAND_MAX = 4096;         // X'1571', X'1575', X'1576'
constexpr uint16_t TR_DEST_LIST_MAX = 11268;      // X'1572'
constexpr uint16_t TR_REPORT_TO_MAX = 48;         // X'1583'
constexpr uint16_t TR_STRUCTURE_MAX = 32767;      // an agent object, a DRMU's condition report
constexpr uint16_t TR_SUFFIX_LENGTH = 4;          // X'157F'

// Classifies and preparses the first record of a unit: TC_RCV_GOT_DMU (DTMU,
// DCMU or DRMU), TC_RCV_GOT_CQMU, TC_RCV_GOT_PRMU, TC_RCV_GOT_SEMU,
// TC_RCV_GOT_RRMU, TC_RCV_GOT_UNKNOWN (report 0x100C0001 built) or
// TC_RCV_PREPARSE_FAILED (sense code set, no report kept).
[[nodiscard]] TC_EVENT tr_preparser(tr_tws* ws);

// Takes the next record of the DTMU, DCMU or DRMU that tr_preparser
// classified: TC_RCV_MORE_DATA, TC_RCV_HEADER_PARSED, TC_RCV_AGENT_FIRST to
// TC_RCV_AGENT_WHOLE, TC_RCV_SERVER_FIRST to TC_RCV_SERVER_WHOLE,
// TC_RCV_SUFFIX or TC_PARSE_ERROR.
[[nodiscard]] TC_EVENT tr_parser(tr_tws* ws);

// Creates the control block of a DTMU or DRMU (a DCMU's is the one read back
// for its MU_ID) and parses the reassembled header in the header area:
// TC_RCV_HEADER_PARSED for a DTMU or DRMU, TC_RCV_MORE_DATA for a DCMU, or
// TC_PARSE_ERROR.
[[nodiscard]] TC_EVENT tr_parse_buffer(tr_tws* ws);
