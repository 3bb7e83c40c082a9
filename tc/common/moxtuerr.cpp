// Error action and report-code classification for both transmission agents.
#include <cstddef>

#include "tc/common/moxtuerr.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/formats/ds_control_block.h"

namespace {

constexpr char kModule[] = "moxtuerr";

// ---------------------------------------------------------------- report codes

constexpr uint8_t IMPOSSIBLE = 0;   // the code cannot arise for that side and place

// Columns in the order of (place - 1) * 2 + side.
constexpr int COLUMNS = 4;
constexpr int column_of(int16_t side, int16_t place) { return (place - TU_PLACE_LOCAL) * 2 + side; }
static_assert(column_of(TU_SIDE_SEND, TU_PLACE_LOCAL) == 0);
static_assert(column_of(TU_SIDE_RECEIVE, TU_PLACE_LOCAL) == 1);
static_assert(column_of(TU_SIDE_SEND, TU_PLACE_REMOTE) == 2);
static_assert(column_of(TU_SIDE_RECEIVE, TU_PLACE_REMOTE) == 3);

struct code_row {
    uint32_t first;   // the range is inclusive; a single code has first == last
    uint32_t last;
    uint8_t action[COLUMNS];
};

constexpr uint8_t X = IMPOSSIBLE;
//                                  send     receive  send     receive
//                                  local    local    remote   remote
constexpr code_row kReportCodes[] = {
    {0x08120011, 0x08120011, {37, 37, 37, 37}},
    {0x085E0001, 0x085E0001, {37, 37, 37, 37}},
    {0x10086046, 0x10086048, {37, 37, 37, 37}},

    {0x085C0000, 0x085C0001, {36, 37, 37, 37}},

    {0x100B0001, 0x100B0014, {37, 35, 35, 35}},

    {0x100C0001, 0x100C0001, {37, 35, 37, X}},

    {0x08790001, 0x08790001, {35, 36, 36, 35}},

    {0x08790002, 0x08790002, {35, 35, 36, 35}},
    {0x08A60001, 0x08A60001, {35, 35, 36, 35}},

    {0x10030000, 0x10030000, {35, 35, 35, 35}},

    {0x801C0001, 0x801C0001, {35, 35, 35, X}},

    {0x085D0004, 0x085D0004, {35, 35, X, X}},
    {0x100F0001, 0x100F0001, {35, 35, X, X}},

    {0x085A0000, 0x085A0000, {X, 35, 37, 35}},

    {0x085E0002, 0x085E0002, {X, X, 36, 35}},

    {0x085B0001, 0x085B0002, {X, 35, 35, X}},
    {0x085D0001, 0x085D0001, {X, 35, 35, X}},
    {0x10030016, 0x10030019, {X, 35, 35, X}},
    {0x1003001F, 0x1003001F, {X, 35, 35, X}},

    {0x085C0002, 0x085C0002, {X, 36, 36, X}},
    {0x085D0002, 0x085D0002, {X, 36, 36, X}},
    {0x10180001, 0x10180002, {X, 36, 36, X}},
    {0x10180004, 0x10180004, {X, 36, 36, X}},
    {0x10190001, 0x10190003, {X, 36, 36, X}},

    {0x085D0005, 0x085D0005, {X, 36, X, X}},
    {0x10180005, 0x10180005, {X, 36, X, X}},

    {0x100E0002, 0x100E0003, {X, X, 35, X}},
    {0x80190001, 0x80190002, {X, X, 35, X}},
    {0x80190004, 0x80190004, {X, X, 35, X}},
};

constexpr uint32_t count_codes() {
    uint32_t n = 0;
    for (const code_row& r : kReportCodes) n += r.last - r.first + 1;
    return n;
}
static_assert(count_codes() == 60);

const code_row* find_code(uint32_t code) {
    for (const code_row& r : kReportCodes)
        if (code >= r.first && code <= r.last) return &r;
    return nullptr;
}

const char* result_text(TC_EVENT result) {
    switch (result) {
    case TC_RETRY_NO_RESTART: return "error is retriable without mid MU";
    case TC_RETRY_RESTART: return "error is retriable with mid MU";
    default: return "error is not retriable";
    }
}

// ---------------------------------------------------------------- error action

const char* origin_name(uint16_t origin) {
    switch (origin) {
    case TU_SEMU_SENDING: return "TU_SEMU_SENDING";
    case TU_REMU_SENDING: return "TU_REMU_SENDING";
    case TU_REMU_RECEIVED: return "TU_REMU_RECEIVED";
    case TU_CRMU_TM_RCVD: return "TU_CRMU_TM_RCVD";
    case TU_CRMU_SP_RCVD: return "TU_CRMU_SP_RCVD";
    case TU_SEMU_RECEIVED: return "TU_SEMU_RECEIVED";
    case TU_PROG_ERROR: return "TU_PROG_ERROR";
    default: return nullptr;
    }
}

// The control block loaded in sl_entry_buf; loaded bytes that do not reach
// its DS_ENTRY_TYPE count as no block.
bool block_loaded(const tws* ws) {
    return ws->sl_entry_len >= offsetof(ds_control_block, entry_type) + sizeof(uint16_t) &&
           ws->cur_sl_id != TC_NO_ELEMENT && ws->sl_entry_buf != nullptr;
}

bool loaded_report(const tws* ws) {
    return ds_cb(ws->sl_entry_buf)->entry_type == static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT);
}

// Instances of the loaded distribution's MU_ID that ended with this node's
// own agent's death, and whether `instance` was one: the retry limit bounds
// the partner's failures, and a kill of the local agent is none.
co_local_deaths local_deaths(tws* ws) {
    return block_loaded(ws) && ws->sl_entry_len >= sizeof(ds_control_block) ? tc_sl_deaths(ws) : co_local_deaths{};
}
bool ended_by_local_death(tws* ws, int16_t instance) {
    const co_local_deaths deaths = local_deaths(ws);
    return deaths.count > 0 && deaths.instance == static_cast<uint16_t>(instance);
}

// The structures from which a suspended MU can be continued as they stand.
bool sufficient_part_received(uint16_t structure, uint32_t last_byte) {
    switch (structure) {
    case 0x1573:
    case 0x1574:
    case 0x1580:
    case 0x157F: return true;
    case 0x1572: return last_byte == 0xFFFFFFFF;
    default: return false;
    }
}

// An attempt from the start whose last instance ended with the local
// agent's death, and that the partner holds too little of to continue: it
// is sent from the start once more without spending an attempt (the count
// the work selection raises for the new start is given back here).
bool local_attempt_ended(tws* ws, const char* fn) {
    if (ws->tx_index < 0) return false;
    tc_muid_entry entry{};
    tu_muid_inspect(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->muid_index, &entry);
    if (!ended_by_local_death(ws, entry.instance)) return false;
    tc_sema_take(ws, ws->table_sema, fn, kModule);
    uint16_t& attempts = tc_tx_at(ws, ws->tx_index, fn, kModule)->attempts;
    if (attempts > 0) --attempts;
    tc_sema_give(ws, ws->table_sema, fn, kModule);
    return true;
}

}  // namespace

TC_EVENT map_code(tws* ws, int16_t side, int16_t place, uint32_t code) {
    tc_scope fn(ws, "map_code");
    if ((side != TU_SIDE_SEND && side != TU_SIDE_RECEIVE) || (place != TU_PLACE_LOCAL && place != TU_PLACE_REMOTE))
        TU_FATAL(ws, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn,
             side == TU_SIDE_SEND ? "detected by / reported to Send TP" : "detected by / reported to Receive TP");
    tc_trace(ws, TC_TRC_STATE, fn, place == TU_PLACE_LOCAL ? "detected locally" : "detected remotely");
    tc_trace(ws, TC_TRC_STATE, fn, "SNA report code is %lx", code);

    TC_EVENT result = TC_NOT_RETRIABLE;
    const code_row* row = find_code(code);
    uint8_t action = row ? row->action[column_of(side, place)] : IMPOSSIBLE;
    if (action != IMPOSSIBLE) {
        result = action;
    } else {
        co_log2(ws, row ? TC_MSG_REPORT_CODE_IMPOSSIBLE : TC_MSG_REPORT_CODE_UNKNOWN, 0, 0, nullptr,
                "%s|%04.4hx|%04.4hx|%hd|%hd", tc_conn_name(ws, ws->conn), static_cast<uint16_t>(code >> 16),
                static_cast<uint16_t>(code & 0xFFFF), place, side);
    }
    tc_trace(ws, TC_TRC_STATE, fn, result_text(result));
    return fn.ret(result);
}

TC_EVENT tu_error_action(tws* ws, uint16_t origin, const tu_partner_report* report) {
    tc_scope fn(ws, "tu_error_action");
    const char* name = origin_name(origin);
    if (name == nullptr) TU_FATAL(ws, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn, "error origin %s", name);

    TC_EVENT result = TC_NOT_RETRIABLE;
    switch (origin) {
    case TU_SEMU_SENDING:
        result = map_code(ws, TU_SIDE_SEND, TU_PLACE_LOCAL, ws->sense_code);
        break;
    case TU_REMU_SENDING:
        result = map_code(ws, TU_SIDE_RECEIVE, TU_PLACE_LOCAL, ws->sense_code);
        break;
    case TU_REMU_RECEIVED:
        if (report == nullptr) TU_FATAL(ws, fn, kModule);
        tc_trace(ws, TC_TRC_STATE, fn, "sender retry action = %hu", report->remu_retry_action);
        if (report->remu_retry_action == 2)
            result = map_code(ws, TU_SIDE_SEND, TU_PLACE_REMOTE, ws->sense_code);
        else if (report->remu_retry_action == 3)
            result = TC_RETRY_RESTART;
        else
            result = TC_NOT_RETRIABLE;
        break;
    case TU_CRMU_TM_RCVD:
        result = TC_RETRY_NO_RESTART;
        break;
    case TU_CRMU_SP_RCVD:
        if (report == nullptr) TU_FATAL(ws, fn, kModule);
        tc_trace(ws, TC_TRC_STATE, fn, "last struc = %hx", report->crmu_last_structure);
        tc_trace(ws, TC_TRC_STATE, fn, "last byte  = %lu", report->crmu_last_byte);
        if (sufficient_part_received(report->crmu_last_structure, report->crmu_last_byte)) {
            tc_trace(ws, TC_TRC_STATE, fn, "sufficient part of DTMU received");
            result = TC_RETRY_RESTART;
        } else {
            tc_trace(ws, TC_TRC_STATE, fn, "DRMU or insufficient part of DTMU received");
            result = TC_RETRY_NO_RESTART;
        }
        break;
    case TU_SEMU_RECEIVED:
        result = map_code(ws, TU_SIDE_RECEIVE, TU_PLACE_REMOTE, ws->sense_code);
        break;
    case TU_PROG_ERROR:
        result = TC_RETRY_RESTART;
        break;
    }

    if (ws->dir == static_cast<uint16_t>(TC_DIRECTION::SEND)) {
        // Restarting in the middle needs a distribution whose MU instances
        // are not used up; otherwise the whole MU goes again, if the
        // transmission entry still has attempts left.
        if (result == TC_RETRY_RESTART) {
            if (block_loaded(ws) && loaded_report(ws)) {
                tc_trace(ws, TC_TRC_STATE, fn, "distribution report");
                tc_trace(ws, TC_TRC_STATE, fn, "convert to retriable without mid MU");
                result = TC_RETRY_NO_RESTART;
            } else {
                tc_muid_entry entry{};
                tu_muid_inspect(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->muid_index, &entry);
                tc_trace(ws, TC_TRC_STATE, fn, "MU instance number = %hd", entry.instance);
                const uint16_t ended_locally = local_deaths(ws).count;
                tc_trace(ws, TC_TRC_STATE, fn, "instances ended locally = %hu", ended_locally);
                if (int32_t{entry.instance} - ended_locally >=
                    int32_t{tc_conn_entry(ws, ws->conn, fn, kModule).retry_limit}) {
                    tc_trace(ws, TC_TRC_STATE, fn, "retry limit exceeded");
                    result = TC_RETRY_NO_RESTART;
                }
            }
        }
        if (result == TC_RETRY_NO_RESTART && origin == TU_CRMU_SP_RCVD && local_attempt_ended(ws, fn)) {
            tc_trace(ws, TC_TRC_STATE, fn, "the attempt ended with the local agent's death: not counted");
        } else if (result == TC_RETRY_NO_RESTART) {
            if (ws->tx_index < 0) TU_FATAL(ws, fn, kModule);
            uint16_t attempts = tc_tx_at(ws, ws->tx_index, fn, kModule)->attempts;
            tc_trace(ws, TC_TRC_STATE, fn, "retry count = %hu", attempts);
            if (attempts >= tc_conn_entry(ws, ws->conn, fn, kModule).retry_limit) {
                tc_trace(ws, TC_TRC_STATE, fn, "retry limit exceeded");
                tc_trace(ws, TC_TRC_STATE, fn, "retry exhausted");
                result = TC_RETRY_EXHAUSTED;
            }
        }
    } else if (result == TC_RETRY_RESTART && (!block_loaded(ws) || loaded_report(ws))) {
        // Nothing to continue from: no distribution is loaded, or it is a report.
        tc_trace(ws, TC_TRC_STATE, fn, "DRMU or insufficient part of DTMU received");
        result = TC_RETRY_NO_RESTART;
    }
    return fn.ret(result);
}
