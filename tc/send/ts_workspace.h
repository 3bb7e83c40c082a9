// The send agent's task workspace: the common prefix, the TCP/IP
// conversation layer's fields, then the send engine's own fields.
//
// The engine's fields describe the current distribution build, the last
// control message unit parsed and the counting of its conversation. The
// workspace arrives zero-filled; conn_task_counted and conv_counted rely on
// that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tc/common/moxtuerr.h"
#include "tc/tcpip/moxtutcp.h"

constexpr uint16_t TS_SUPPL_REPORTS = 3;      // supplemental reports kept of a REMU's condition report
constexpr uint16_t TS_SUPPL_REPORT_MAX = 255;

struct ts_engine_fields {
    uint16_t server_read_open;         // 1 while the server object's read is open
    uint16_t tx_priority_slot;         // slot 0-17 of the transmission entry taken
    uint16_t dmu_build_step;           // next structure of the distribution MU being built
    uint16_t cmu_kind;                 // last unit parsed: 56 none, 201 CRMU, 202 REMU, 203 RAMU
    uint16_t crmu_state;               // MUID_STATE reported by the last CRMU
    uint16_t crmu_last_structure;      // last structure received, from the last CRMU
    uint32_t crmu_last_byte;           // last byte received, 0xFFFFFFFF that structure complete
    int16_t ramu_reset_time[10];       // nine date-time fields of the last RAMU, in 20 bytes
    uint16_t crmu_terminate;           // 1 when the last CRMU asked to end the conversation
    char remu_receiver_rgn[8];         // receiver names from the last REMU
    char remu_receiver_ren[8];
    uint8_t remu_retry_action;         // sender retry action from the last REMU
    uint8_t* remu_snacr;               // 1024 bytes, tag MOXTCSNA: the REMU's condition report
    uint16_t remu_snacr_length;        // 0 none
    uint16_t remu_suppl_count;
    uint8_t remu_suppl_report[TS_SUPPL_REPORTS][TS_SUPPL_REPORT_MAX];
    uint16_t remu_suppl_length[TS_SUPPL_REPORTS];
    uint16_t parse_error;              // 1 when a field handler rejected a value
    uint16_t conn_task_counted;        // the accepted conversation raised the send-task count
    uint16_t conv_counted;             // the conversation raised the send-conversation count
};

struct ts_tws {
    tcp_tws conv;
    ts_engine_fields ts;
};
static_assert(std::is_standard_layout_v<ts_tws>);
static_assert(offsetof(ts_tws, conv) == 0);

// The common prefix of a send workspace, and back.
[[nodiscard]] inline tws* ts_common(ts_tws* ws) { return &ws->conv.tc; }
[[nodiscard]] inline ts_tws* ts_of(tws* ws) { return reinterpret_cast<ts_tws*>(ws); }

// What the error action needs of the partner's last CRMU or REMU.
[[nodiscard]] inline tu_partner_report ts_partner_report(const ts_tws* ws) {
    return {ws->ts.remu_retry_action, ws->ts.crmu_last_structure, ws->ts.crmu_last_byte};
}
