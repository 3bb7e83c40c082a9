// DS_RCV_RECEIVE_DMU as a table in the common machine frame: one DTMU, DCMU
// or DRMU from its first record to its suffix. The machine receives the
// unit's further records itself, hands each to the parser and each object
// piece to its writer, and leaves every failure to the exception machines.
#include <cstring>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/formats/ds_control_block.h"
#include "tc/receive/moxtrexp.h"
#include "tc/receive/moxtrmid.h"
#include "tc/receive/moxtrobj.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/moxtrsna.h"
#include "tc/receive/tr_handlers.h"

namespace {

constexpr char kMachine[] = "DS_RCV_RECEIVE_DMU";
constexpr char kFunction[] = "tr_receive_dmu";
constexpr char kModule[] = "moxtrdmu";
// No row leads to states 7 and 10.
constexpr uint16_t kStates = 14;

constexpr uint32_t kSenseEnding = 0x10180004;      // refused: this agent is ending the conversation
constexpr uint32_t kRcRegistryUnset = 0x085D0005;
constexpr uint32_t kRcNoMuId = 0x10030000;
constexpr uint32_t kRcPartnerDealloc = 0x100F0001;
constexpr uint32_t kRcServerRefused = 0x085B0001;

constexpr uint32_t kMsgPartnerDealloc = 40466;
constexpr uint32_t kMsgRefusedEnding = 40535;
constexpr uint32_t kMsgRegistryUnset = 40536;
constexpr uint32_t kMsgServerRefused = 40552;
constexpr uint32_t kMsgStopNow = 40553;
constexpr uint32_t kMsgNoMuId = 40616;

// The one server this node takes distributions for: X'24F0F0F0'.
constexpr uint8_t kLocalServer[] = {0x24, 0xF0, 0xF0, 0xF0};

tws* common(tr_tws* ws) { return tr_common(ws); }
const char* conn_name(tr_tws* ws) { return tc_conn_name(common(ws), common(ws)->conn); }
const char* type_name(tr_tws* ws) { return tr_mu_type_name(ws->tr.mu_type); }

bool carries_header(tr_tws* ws) { return ws->tr.mu_type == RCV_MU_DTMU || ws->tr.mu_type == RCV_MU_DRMU; }

tc_muid_entry inspect(tr_tws* ws) {
    tws* t = common(ws);
    tc_muid_entry image;
    tu_muid_inspect(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, &image);
    return image;
}

void trace_object(tr_tws* ws, const char* what) {
    tc_trace(ws, TC_TRC_STATE, kMachine, what, common(ws)->conn, common(ws)->mu_id);
}

uint16_t registry_flags(tr_tws* ws) {
    tws* t = common(ws);
    uint16_t flags = 0;
    tu_muid_reg_flag(t, t->conn, t->dir, t->table_sema, 0, 0, &flags);
    return flags;
}

// A unit that arrives after the terminate CRMU went out is refused; a
// DTMU or DRMU whose MU_ID was never received is registered TERMINATED, so
// that the partner's next try learns its fate from the registry. Not in a
// registry that was never reset: its first reset starts it empty and would
// drop the entry without giving it back to the node's pool.
void refuse_ending(tr_tws* ws, fsm_step& step) {
    tws* t = common(ws);
    t->sense_code = kSenseEnding;
    t->snacr_len = 0;
    co_log2(ws, kMsgRefusedEnding, 0, 0, nullptr, "%s|%ld", conn_name(ws), t->mu_id);
    if (carries_header(ws) && t->mu_id > 0 && !(registry_flags(ws) & REG_NOT_INITIALISED) &&
        inspect(ws).state == static_cast<uint16_t>(MUID_STATE::NOT_ASSIGNED) && tr_muid_term_room(ws))
        tu_muid_term_nr(t, t->conn, t->dir, t->table_sema, t->mu_id, t->mu_instance, &t->muid_index);
    step.next_input = TC_PARTNER_ENDS;
}

void act_entry(tr_tws* ws, fsm_step& step) {
    tws* t = common(ws);
    tr_muid_refind(ws);
    if (ws->tr.terminate_sent) {
        refuse_ending(ws, step);
        return;
    }
    if (registry_flags(ws) & REG_NOT_INITIALISED) {
        tr_build_snacr(ws, kRcRegistryUnset, nullptr, 0, nullptr, 0, nullptr, 0);
        co_log2(ws, kMsgRegistryUnset, 0, 0, nullptr, "%s|%s|%ld|%hd", conn_name(ws), type_name(ws), t->mu_id,
                t->mu_instance);
        step.next_input = TC_RCV_REGISTRY_UNSET;
        return;
    }
    tc_trace(ws, TC_TRC_STATE, kMachine, "receive DMU type %hd : conn %hu", ws->tr.mu_type, t->conn);
    TC_EVENT check = 0;
    switch (ws->tr.mu_type) {
        case RCV_MU_DTMU: check = TC_RCV_CHECK_DTMU; break;
        case RCV_MU_DRMU: check = TC_RCV_CHECK_DRMU; break;
        case RCV_MU_DCMU: check = TC_RCV_CHECK_DCMU; break;
        default: TU_FATAL(ws, kFunction, kModule);
    }
    step.next_input = tr_mu_id_handler(ws, check);
}

// A DCMU continues the distribution its MU_ID names: the control block
// stored when the distribution first arrived becomes the current entry.
void act_read_back(tr_tws* ws, fsm_step& step) {
    step.next_input = TC_STEP_DONE;
    if (ws->tr.mu_type != RCV_MU_DCMU) return;
    tws* t = common(ws);
    const tc_muid_entry image = inspect(ws);
    // A SUSPENDED MU_ID always names its entry; without one the registry
    // is damaged, and asking the queue for it would end every task.
    if (image.sl_entry_id == TC_NO_ELEMENT) TU_FATAL(ws, kFunction, kModule);
    t->sl_entry_len = static_cast<uint16_t>(TC_SL_ENTRY_BUFFER_SIZE);
    tu_sl_getelt(t, t->seq_queue, t->sl_entry_buf, &t->sl_entry_len, image.sl_entry_id, t->cur_sl_key);
    t->cur_sl_id = image.sl_entry_id;
}

void act_parse(tr_tws* ws, fsm_step& step) { step.next_input = tr_parser(ws); }

void act_receive(tr_tws* ws, fsm_step& step) {
    tws* t = common(ws);
    const TC_EVENT rc = tu_rcv_buf_mgr(ws, TC_RECEIVE);
    if (rc == TC_PARTNER_DEALLOC) {
        co_log2(ws, kMsgPartnerDealloc, 0, 0, nullptr, "%s|%s|%ld", conn_name(ws), type_name(ws), t->mu_id);
        tr_build_snacr(ws, kRcPartnerDealloc, nullptr, 0, nullptr, 0, nullptr, 0);
    } else if (rc == TC_CONV_FAILED) {
        if (t->sense_code == 0) TU_FATAL(ws, kFunction, kModule);
        tr_build_snacr(ws, t->sense_code, nullptr, 0, nullptr, 0, nullptr, 0);
    }
    step.next_input = rc;
}

void act_stop_check(tr_tws* ws, fsm_step& step) {
    tws* t = common(ws);
    tu_chk_shutdown(t);
    if (tc_get_exit_flag(t->ctl) == static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW)) {
        co_log2(ws, kMsgStopNow, 0, 0, nullptr, "%s|%ld", conn_name(ws), t->mu_id);
        step.next_input = TC_STOP;
        return;
    }
    step.next_input = co_header(ws)->stop_request != 0 ? TC_STOP : TC_GO_ON;
}

// Distributions are taken only for this node's own server, or for none.
void act_server_check(tr_tws* ws, fsm_step& step) {
    const ds_control_block* cb = tc_sl_cb(common(ws));
    const ds_agent_name& server = cb->server_name;
    if (!(cb->presence & DS_PRESENT_SERVER) ||
        (server.length == sizeof kLocalServer && std::memcmp(server.name, kLocalServer, sizeof kLocalServer) == 0)) {
        step.next_input = TC_RCV_SERVER_ACCEPTED;
        return;
    }
    co_log2(ws, kMsgServerRefused, 0, 0, nullptr, "%s|%ld", conn_name(ws), common(ws)->mu_id);
    const uint16_t length = server.length < sizeof server.name ? server.length : uint16_t{sizeof server.name};
    tr_build_snacr(ws, kRcServerRefused, server.name, length, nullptr, 0, nullptr, 0);
    step.next_input = TC_RCV_SERVER_REFUSED;
}

// The new control block goes on the secure list carrying its MU_ID entry's
// record id, and the MU_ID entry then names the new element.
void act_secure_list(tr_tws* ws, fsm_step& step) {
    tws* t = common(ws);
    tc_trace(ws, TC_TRC_LIMIT, kMachine, "receiving distribution : conn %hu MU_ID %ld", t->conn, t->mu_id);
    tc_muid_entry image = inspect(ws);
    tc_sl_cb(common(ws))->muid_record_id = image.record_id;
    // Durable with the next synced change: the partner hears of nothing
    // before the engine has synced what it recorded.
    tu_sl_add(t, t->seq_queue, t->sl_entry_buf, t->sl_entry_len, &t->cur_sl_id, t->cur_sl_key, co_secq_sync::later);
    image.sl_entry_id = t->cur_sl_id;
    std::memcpy(image.sl_entry_key, t->cur_sl_key, sizeof image.sl_entry_key);
    tu_muid_update(t, t->conn, t->dir, t->table_sema, t->mu_id, t->muid_index, MUID_UPD_SL_ENTRY, &image);
    step.next_input = TC_OBJECT_OK;
}

void act_send_err(tr_tws* ws, fsm_step& step) { step.next_input = tr_send_err(ws, TC_START); }
void act_remu_terminated(tr_tws* ws, fsm_step& step) {
    step.next_input = tr_send_err_remu(ws, TC_RCV_MU_ID_TERMINATED);
}
void act_remu_state(tr_tws* ws, fsm_step& step) { step.next_input = tr_send_err_remu(ws, TC_RCV_MU_ID_STATE_ERROR); }
void act_remu_window(tr_tws* ws, fsm_step& step) { step.next_input = tr_send_err_remu(ws, TC_RCV_SEND_REMU); }
void act_crmu_finished(tr_tws* ws, fsm_step& step) { step.next_input = tr_send_err_crmu(ws, TC_RCV_MU_ID_FINISHED); }
void act_err_sptm(tr_tws* ws, fsm_step& step) { step.next_input = tr_err_sptm_remu(ws, TC_START); }
void act_remu_sp_tm(tr_tws* ws, fsm_step& step) { step.next_input = tr_remu_sp_tm(ws, TC_START); }
void act_susp_term(tr_tws* ws, fsm_step& step) { step.next_input = tr_susp_term(ws, TC_PARTNER_ERROR); }
void act_terminate(tr_tws* ws, fsm_step& step) { step.next_input = tr_susp_term(ws, TC_RCV_TERMINATE); }
void act_hand_over(tr_tws* ws, fsm_step& step) { step.next_input = tr_enq_sched(ws, TC_RCV_HAND_OVER); }

void act_mu_id_zero(tr_tws* ws, fsm_step& step) {
    co_log2(ws, kMsgNoMuId, 0, 0, nullptr, "%s|%s", conn_name(ws), type_name(ws));
    tr_build_snacr(ws, kRcNoMuId, nullptr, 0, nullptr, 0, nullptr, 0);
    step.next_input = tr_send_err_remu(ws, TC_RCV_MU_ID_ZERO);
}

// The object steps: each piece of the agent or server object to its writer.
void act_agent_first(tr_tws* ws, fsm_step& step) {
    trace_object(ws, "received start of agent object : conn %hu MU_ID %ld");
    step.next_input = tr_agt_obj_start(ws);
}
void act_agent_middle(tr_tws* ws, fsm_step& step) {
    const TC_EVENT rc = tr_agt_obj_write(ws);
    if (rc != TC_OBJECT_OK) tc_trace(ws, TC_TRC_LIMIT, kMachine, "error writing agent object");
    step.next_input = rc;
}
void act_agent_last(tr_tws* ws, fsm_step& step) {
    trace_object(ws, "received end of agent object : conn %hu MU_ID %ld");
    if (tr_agt_obj_write(ws) != TC_OBJECT_OK) {
        tc_trace(ws, TC_TRC_LIMIT, kMachine, "error writing end of agent object");
        step.next_input = TC_OBJECT_FAILED;
        return;
    }
    step.next_input = tr_agt_obj_end(ws);
}
void act_agent_whole(tr_tws* ws, fsm_step& step) {
    trace_object(ws, "received whole agent object : conn %hu MU_ID %ld");
    const TC_EVENT rc = tr_agt_obj_start(ws);
    step.next_input = rc == TC_OBJECT_OK ? tr_agt_obj_end(ws) : rc;
}
void act_server_first(tr_tws* ws, fsm_step& step) {
    trace_object(ws, "received start of server object : conn %hu MU_ID %ld");
    step.next_input = tr_svr_obj_start(ws);
}
constexpr uint16_t kContinuationData = 2;   // a continuation segment's data follow its LL
void act_server_middle(tr_tws* ws, fsm_step& step) { step.next_input = tr_svr_obj_write(ws, kContinuationData); }
void act_server_last(tr_tws* ws, fsm_step& step) {
    trace_object(ws, "received end of server object : conn %hu MU_ID %ld");
    const TC_EVENT rc = tr_svr_obj_write(ws, kContinuationData);
    step.next_input = rc == TC_OBJECT_OK ? tr_svr_obj_end(ws) : rc;
}
void act_server_whole(tr_tws* ws, fsm_step& step) {
    trace_object(ws, "received whole server object : conn %hu MU_ID %ld");
    const TC_EVENT rc = tr_svr_obj_start(ws);
    step.next_input = rc == TC_OBJECT_OK ? tr_svr_obj_end(ws) : rc;
}

constexpr fsm_row kRows[] = {
    {1, TC_RCV_DMU_START, 2, 1},
    // entry checks and MU_ID check
    {2, TC_RCV_MU_ID_ACCEPTED, 3, 2},
    {2, TC_RCV_INSTANCE_NOT_NEWER, 9, 5},
    {2, TC_RCV_REGISTRY_UNSET, 9, 26},
    {2, TC_RCV_MU_ID_OUT_OF_WINDOW, 9, 26},
    {2, TC_RCV_ABEND, 1, 6},
    {2, TC_PARTNER_ENDS, 12, 5},
    {2, TC_RCV_MU_ID_STATE_ERROR, 9, 22},
    {2, TC_RCV_MU_ID_ZERO, 9, 25},
    {2, TC_RCV_MU_ID_FINISHED, 9, 24},
    {2, TC_RCV_MU_ID_TERMINATED, 9, 3},
    // control block ready
    {3, TC_STEP_DONE, 4, 7},
    // parse of a record
    {4, TC_RCV_MORE_DATA, 13, 39},
    {4, TC_RCV_HEADER_PARSED, 11, 36},
    {4, TC_RCV_AGENT_FIRST, 6, 28},
    {4, TC_RCV_AGENT_MIDDLE, 6, 29},
    {4, TC_RCV_AGENT_LAST, 6, 30},
    {4, TC_RCV_AGENT_WHOLE, 6, 31},
    {4, TC_RCV_SERVER_FIRST, 6, 32},
    {4, TC_RCV_SERVER_MIDDLE, 6, 33},
    {4, TC_RCV_SERVER_LAST, 6, 34},
    {4, TC_RCV_SERVER_WHOLE, 6, 35},
    {4, TC_RCV_SUFFIX, 8, 16},
    {4, TC_PARSE_ERROR, 9, 8},
    // receive
    {5, TC_CONV_OK, 4, 7},
    {5, TC_CONV_FAILED, 9, 14},
    {5, TC_PARTNER_DEALLOC, 9, 14},
    {5, TC_PARTNER_ERROR, 9, 13},
    {5, TC_PROTOCOL_ERROR, 9, 15},
    {5, TC_TURN_AROUND, 9, 15},
    // object step or secure-list step
    {6, TC_OBJECT_OK, 13, 39},
    {6, TC_OBJECT_FAILED, 9, 8},
    {6, TC_RCV_OBJECT_REFUSED, 9, 8},
    // hand-over
    {8, TC_RCV_CRMU_QUEUED, 1, 17},
    {8, TC_RCV_CRMU_QUEUE_FULL, 1, 6},
    // exception machine
    {9, TC_CONV_FAILED, 1, 18},
    {9, TC_RCV_SUSP_TERM_DONE, 1, 18},
    {9, TC_PROGRAM_ERROR_RECEIVED, 1, 20},
    {9, TC_RCV_MU_ID_ZERO, 1, 19},
    {9, TC_RCV_MU_ID_FINISHED, 1, 19},
    {9, TC_RCV_MU_ID_TERMINATED, 1, 19},
    {9, TC_RCV_REMU_QUEUED, 1, 19},
    {9, TC_RCV_ERROR_SENT, 1, 19},
    {9, TC_RCV_SEND_REMU, 1, 19},
    {9, TC_RCV_ABEND, 1, 6},
    {9, TC_RCV_MU_ID_STATE_ERROR, 1, 23},
    {9, TC_RCV_TERMINATED, 1, 21},
    // server check
    {11, TC_RCV_SERVER_ACCEPTED, 6, 27},
    {11, TC_RCV_SERVER_REFUSED, 9, 8},
    // Send_Error of a refused unit
    {12, TC_RCV_ERROR_SENT, 1, 37},
    {12, TC_CONV_FAILED, 1, 18},
    // stop check
    {13, TC_GO_ON, 5, 9},
    {13, TC_STOP, 14, 13},
    // suspension after a stop
    {14, TC_PROGRAM_ERROR_RECEIVED, 1, 6},
};

template <TC_EVENT R>
constexpr auto result = fsm_act_result<tr_tws, R>;

// Action numbers without a row above stay empty: the frame treats them as
// invalid actions.
void (*const kActions[])(tr_tws*, fsm_step&) = {
    act_entry,                            // 1
    act_read_back,                        // 2
    act_remu_terminated,                  // 3
    nullptr,                              // 4
    act_send_err,                         // 5
    result<TC_RCV_ABEND>,                 // 6
    act_parse,                            // 7
    act_err_sptm,                         // 8
    act_receive,                          // 9
    nullptr,                              // 10
    nullptr,                              // 11
    nullptr,                              // 12
    act_susp_term,                        // 13
    act_remu_sp_tm,                       // 14
    act_terminate,                        // 15
    act_hand_over,                        // 16
    result<TC_RCV_MU_DONE>,               // 17
    result<TC_CONV_FAILED>,               // 18
    result<TC_RCV_REPORT_QUEUED>,         // 19
    result<TC_DMU_ENDED>,                 // 20
    result<TC_PROTOCOL_ERROR>,            // 21
    act_remu_state,                       // 22
    result<TC_RCV_MU_ID_STATE_ERROR>,     // 23
    act_crmu_finished,                    // 24
    act_mu_id_zero,                       // 25
    act_remu_window,                      // 26
    act_secure_list,                      // 27
    act_agent_first,                      // 28
    act_agent_middle,                     // 29
    act_agent_last,                       // 30
    act_agent_whole,                      // 31
    act_server_first,                     // 32
    act_server_middle,                    // 33
    act_server_last,                      // 34
    act_server_whole,                     // 35
    act_server_check,                     // 36
    result<TC_PARTNER_ENDS>,              // 37
    nullptr,                              // 38
    act_stop_check,                       // 39
};
const fsm_def<tr_tws> kReceiveDmu{kMachine, kStates, kRows, kActions};

}  // namespace

TC_EVENT tr_receive_dmu(tr_tws* ws, TC_EVENT input) { return fsm_run(ws, kReceiveDmu, input); }
