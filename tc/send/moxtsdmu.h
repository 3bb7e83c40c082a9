// Distribution sending and work selection (module moxtsdmu).
//
// At a send turn ts_send_dist takes at most one transmission entry of the
// connection (ts_get_work_dist), loads its control block, gets or resumes
// its MU_ID and has ts_build_snd_dmu build and send the distribution MU
// piece by piece: each piece goes out before the next is built, and the
// server object is read from the file server between sends, so that a
// distribution of any size needs only the one 32767-byte buffer. The MU_ID
// becomes TRANSFER PENDING just before the last piece goes; the completed
// distribution stays queued until the partner's completion report.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

constexpr uint32_t TS_MSG_RESEND = 40641;          // "%s|%ld"
constexpr uint32_t TS_MSG_SERVER_READ = 40503;     // "%s|%hx"
constexpr uint32_t TS_MSG_DMU_STOPPED = 40504;     // "%s|%ld"

// The report code of a distribution MU given up for a stop.
constexpr uint32_t TS_SENSE_STOPPED = 0x085E0001;

// Input TC_START: TC_NO_WORK, TC_DMU_SENT, TC_DMU_ENDED, TC_SUB_FAILED,
// TC_CONV_FAILED, TC_PARTNER_ERROR or TC_PROTOCOL_ERROR.
[[nodiscard]] TC_EVENT ts_send_dist(ts_tws* ws, TC_EVENT input);
// TC_WORK_NEW, TC_WORK_RESTART, TC_WORK_RESEND (the entry is taken and
// named by tx_index, tx_priority_slot and cur_sl_id; a resume or resend
// holds its MU_ID's lock) or TC_NOTHING (nothing locked or changed).
[[nodiscard]] TC_EVENT ts_get_work_dist(ts_tws* ws);
// Input TC_START, with the control block loaded and the MU_ID locked:
// TC_DMU_SENT, TC_DMU_ENDED, TC_SUB_FAILED, TC_CONV_FAILED,
// TC_PARTNER_ERROR or TC_PROTOCOL_ERROR.
[[nodiscard]] TC_EVENT ts_build_snd_dmu(ts_tws* ws, TC_EVENT input);
// Input TC_START after the last piece went: TC_DMU_SENT, or TC_DMU_ENDED
// when the server read could not be ended (the connection is then held).
[[nodiscard]] TC_EVENT ts_cleanup_dmu(ts_tws* ws, TC_EVENT input);
