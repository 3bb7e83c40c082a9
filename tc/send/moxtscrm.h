// CRMU handling (module moxtscrm): the partner's completion report set
// against the send side's own state of the MU_ID. DS_SEND_CRMU_HANDLER
// decides from the two states: resend, leave alone, query again, restart in
// the middle or from the start, terminate, report an error with a SEMU,
// purge after the partner completed the distribution, or hold the
// connection; four sub-machines carry the steps out.
//
// The receiving machine calls the handler once per parsed CRMU, holding the
// CRMU's MU_ID locked (when it has one). The handler reads the MU_ID's entry
// in the shared segment without the table semaphore, relying on that lock.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

constexpr uint32_t TS_MSG_CRMU_IN_TRANSIT = 40498;      // "%s|%hu"
constexpr uint32_t TS_MSG_CRMU_UNASSIGNED = 40499;      // "%s|%hu|%ld"
constexpr uint32_t TS_MSG_CRMU_CONTRADICTS = 40502;     // "%s|%hu|%ld"
constexpr uint32_t TS_MSG_CRMU_NO_MU_ID = 40619;        // "%s"
constexpr uint32_t TS_MSG_CRMU_RESEND = 40639;          // "%s|%ld"
constexpr uint32_t TS_MSG_CRMU_NOT_FIRST = 40640;       // "%s|%ld|%hd|%hd"
constexpr uint32_t TS_MSG_CRMU_REGISTRY_BUSY = 40651;   // "%s|%ld"

// Report codes the handler sets.
constexpr uint32_t TS_SENSE_TERMINATED = 0x085C0000;        // terminated without a code of its own
constexpr uint32_t TS_SENSE_NOT_RECEIVED = 0x085C0001;      // the partner never received it
constexpr uint32_t TS_SENSE_MU_ID_UNASSIGNED = 0x10180002;  // a MU_ID this side never assigned

// DS_SEND_CRMU_HANDLER, entry TC_START: TC_CRMU_DONE (handled or ignored),
// or TC_SUB_FAILED (the control-MU queue was full; end the conversation
// abnormally, or the partner's report contradicts this side and the
// connection is held).
[[nodiscard]] TC_EVENT ts_crmu_handler(ts_tws* ws, TC_EVENT input);
// DS_SEND_PURGE_ON_CRMU, entry TC_PURGE or TC_PURGE_COMPLETED (discard the
// completed distribution first): TC_SUB_DONE or TC_SUB_FAILED.
[[nodiscard]] TC_EVENT ts_purge_on_crmu(ts_tws* ws, TC_EVENT input);
// DS_SEND_RELEASE_ON_CRMU, entry TC_RELEASE (nothing to do) or
// TC_RELEASE_QUERY (queue a CQMU): TC_SUB_DONE or TC_SUB_FAILED.
[[nodiscard]] TC_EVENT ts_rel_on_crmu(ts_tws* ws, TC_EVENT input);
// DS_SEND_RETRY_ON_CRMU, entry TC_RETRY_SUSPENDED or TC_RETRY_TERMINATED:
// TC_SUB_DONE, TC_SUB_FAILED, or TC_RETRY_EXHAUSTED (terminate it).
[[nodiscard]] TC_EVENT ts_retry_on_crmu(ts_tws* ws, TC_EVENT input);
// DS_SEND_ISSUE_SEMU_ON_CRMU, entry TC_START: TC_SUB_DONE or TC_SUB_FAILED.
[[nodiscard]] TC_EVENT ts_semu_on_crmu(ts_tws* ws, TC_EVENT input);
