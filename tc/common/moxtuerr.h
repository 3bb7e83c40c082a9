// Error action and report-code classification (module moxtuerr): what an
// engine does with a distribution that failed, decided from where the error
// was met, the SNA report code, the partner's advice and the retry limit.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/common/tws.h"

// ERROR_ORIGIN: where the error was met. The send agent passes 1, 3, 4 and 5,
// the receive agent 2, 6 and 7.
constexpr uint16_t TU_SEMU_SENDING = 1;    // send side detected it, reports it with a SEMU
constexpr uint16_t TU_REMU_SENDING = 2;    // receive side detected it, reports it with a REMU
constexpr uint16_t TU_REMU_RECEIVED = 3;   // send side received a REMU
constexpr uint16_t TU_CRMU_TM_RCVD = 4;    // send side received a CRMU: MU terminated
constexpr uint16_t TU_CRMU_SP_RCVD = 5;    // send side received a CRMU: MU suspended
constexpr uint16_t TU_SEMU_RECEIVED = 6;   // receive side received a SEMU
constexpr uint16_t TU_PROG_ERROR = 7;      // receive side met a program error from its partner

// map_code's side and place.
constexpr int16_t TU_SIDE_SEND = 0;        // the send TP
constexpr int16_t TU_SIDE_RECEIVE = 1;     // the receive TP
constexpr int16_t TU_PLACE_LOCAL = 1;      // detected locally
constexpr int16_t TU_PLACE_REMOTE = 2;     // detected remotely

// Both with "%s|%04.4hx|%04.4hx|%hd|%hd": connection name, high and low
// 16 bits of the code, place, side.
constexpr uint32_t TC_MSG_REPORT_CODE_UNKNOWN = 40574;
constexpr uint32_t TC_MSG_REPORT_CODE_IMPOSSIBLE = 40575;

// What the send engine's parser keeps of the partner's last REMU and CRMU;
// origins 3 and 5 read it, the other origins need none.
struct tu_partner_report {
    uint16_t remu_retry_action;     // the REMU's sender retry action, 1 to 3
    uint16_t crmu_last_structure;   // the CRMU's last structure received
    uint32_t crmu_last_byte;        // its last byte, 0xFFFFFFFF that structure complete
};

// TC_NOT_RETRIABLE, TC_RETRY_NO_RESTART, TC_RETRY_RESTART or (send side
// only) TC_RETRY_EXHAUSTED. An unknown origin, and origin 3 or 5 without a
// report, is a fatal internal error.
[[nodiscard]] TC_EVENT tu_error_action(tws* ws, uint16_t origin, const tu_partner_report* report = nullptr);

// Classifies an SNA report code for a side and a place: 35, 36 or 37. A code
// outside the table logs 40574, one impossible for the side and place logs
// 40575; both give 35.
[[nodiscard]] TC_EVENT map_code(tws* ws, int16_t side, int16_t place, uint32_t code);
