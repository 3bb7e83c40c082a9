// REMU handling (module moxtsrem): the partner's error report, with the SNA
// condition report behind it, set against the send side's state of the
// MU_ID: flag the registry for a resynchronisation, ignore the report, hold
// the connection, retry the distribution from the start, ask the partner for
// its completion state, or terminate it with a report.
//
// The receiving machine calls the handler once per REMU whose condition
// report is parsed, holding the REMU's MU_ID locked (when it has one); only
// the handler calls the other four routines.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

constexpr uint32_t TS_MSG_REMU_UNASSIGNED = 40501;      // "%s|%ld"
constexpr uint32_t TS_MSG_REGISTRY_RESET = 40507;       // "%s"
constexpr uint32_t TS_MSG_REMU_NO_MU_ID = 40618;        // "%04.4hx|%04.4hx|%s"
constexpr uint32_t TS_MSG_REMU_NO_TIME = 40621;         // "%s|%04.4hx|%04.4hx"
constexpr uint32_t TS_MSG_REMU_RECEIVED = 40638;        // "%04.4hx|%04.4hx|%s|%ld|%hd"
constexpr uint32_t TS_MSG_REMU_REGISTRY_BUSY = 40652;   // "%s|%ld|%04.4x|%04.4x"

// Report codes about the two registries being out of step.
constexpr uint32_t TS_SENSE_BELOW_WINDOW = 0x085D0001;   // the MU_ID is below the partner's window
constexpr uint32_t TS_SENSE_ABOVE_WINDOW = 0x085D0002;   // the MU_ID is above the partner's window
constexpr uint32_t TS_SENSE_RESET_ASKED = 0x085D0005;    // the partner asks for a registry reset

// DS_SEND_REMU_HANDLER, entry TC_START: TC_REMU_DONE (handled or ignored),
// or TC_SUB_FAILED (the control-MU queue was full; end the conversation
// abnormally).
[[nodiscard]] TC_EVENT ts_remu_handler(ts_tws* ws, TC_EVENT input);
// DS_SEND_CHECK_CONV_FAIL, entry TC_START: TC_CONV_FAIL_KNOWN, or the error
// action (TC_NOT_RETRIABLE to TC_RETRY_EXHAUSTED) with the distribution
// loaded.
[[nodiscard]] TC_EVENT ts_chk_conv_fail(ts_tws* ws, TC_EVENT input);
// TC_CONV_FAIL_KNOWN when the REMU only repeats a conversation failure that
// this side has handled already for the MU_ID (TERMINATION PENDING or RETRY
// PENDING), else TC_CONV_FAIL_NEW.
[[nodiscard]] TC_EVENT ts_dup_conv_rpt(ts_tws* ws);
// DS_SEND_QUERY_ON_REMU, entry TC_START: the MU_ID goes to CQMU PENDING and
// a CQMU is queued. TC_SUB_DONE, or TC_SUB_FAILED when the queue was full.
[[nodiscard]] TC_EVENT ts_query_on_remu(ts_tws* ws, TC_EVENT input);
// DS_SEND_RETRY_ON_REMU, entry TC_START: the MU_ID is purged, the loaded
// distribution becomes new work and a PRMU is queued. TC_SUB_DONE, or
// TC_SUB_FAILED when the queue was full.
[[nodiscard]] TC_EVENT ts_retry_on_remu(ts_tws* ws, TC_EVENT input);
