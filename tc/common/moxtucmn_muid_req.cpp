// The MU_ID registry request handlers of the two engines: one request on the
// workspace's current MU_ID per call, its result the engine's next input.
// Each registry operation they call holds the table semaphore for itself
// only; between an inspection and the change that follows it the engine's
// MU_ID lock keeps the other tasks of the direction away.
#include <cstring>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"

namespace {

constexpr char kModule[] = "moxtucmn";
constexpr char kSendName[] = "DS_SEND_MU_ID_REGISTRY";
constexpr char kRcvName[] = "DS_RCV_MU_ID_REGISTRY";

// The state of the current MU_ID (a made-up one when it has no entry).
uint16_t current_state(tws* ws) {
    tc_muid_entry copy;
    tu_muid_inspect(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->muid_index, &copy);
    return copy.state;
}

// tu_muid_update of the current MU_ID from an image with the state, the
// instance and, with clear_sl, no secure-list entry (id 0xFFFF, zero key);
// conv_failed and MU_DISPOSITION are always 0. The mask picks what is used.
void update_current(tws* ws, uint16_t mask, uint16_t state, int16_t instance = 0, bool clear_sl = false) {
    tc_muid_entry image;
    std::memset(&image, 0, sizeof image);
    image.state = state;
    image.instance = instance;
    if (clear_sl) image.sl_entry_id = TC_NO_ELEMENT;   // with a zero key
    image.conv_failed = 0;
    image.disposition = static_cast<uint16_t>(MU_DISPOSITION::NONE);
    tu_muid_update(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->muid_index, mask, &image);
}

int16_t instance_difference(tws* ws) {
    int16_t diff = 0;
    tu_muid_instance(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->muid_index, ws->mu_instance, &diff);
    return diff;
}

void trace_request(tws* ws, const char* name, TC_EVENT request) {
    tc_trace(ws, TC_TRC_STATE, name, "%s : event %hu conn %hu MU_ID %ld index %lu", name, request, ws->conn,
             ws->mu_id, static_cast<uint32_t>(ws->muid_index));
}

}  // namespace

TC_EVENT ts_mu_id_reg(tws* ws, TC_EVENT request) {
    tc_scope fn(ws, kSendName);
    trace_request(ws, fn, request);
    TC_EVENT result = TC_REGISTRY_DONE;
    switch (request) {
        case TC_REG_INSPECT:
            result = tu_muid_toevent(ws, current_state(ws));
            break;
        case TC_REG_ASSIGN:
            tu_muid_assign(ws, ws->conn, ws->dir, ws->table_sema, ws->tx_index, ws->cur_sl_id, ws->cur_sl_key,
                           &ws->mu_id, &ws->muid_index);
            break;
        case TC_REG_IN_TRANSIT:
            tu_muid_restart(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->muid_index);
            break;
        case TC_REG_INSTANCE:
            result = instance_difference(ws) < 0 ? TC_REG_INSTANCE_OLD : TC_REG_INSTANCE_CURRENT;
            break;
        case TC_REG_TRANSFER_PENDING:
        case TC_REG_CQMU_PENDING:
        case TC_REG_TERMINATION_PENDING:
        case TC_REG_RETRY_PENDING:
        case TC_REG_SUSPENDED:
            update_current(ws, MUID_UPD_STATE | MUID_UPD_CONV_FAILED | MUID_UPD_DISPOSITION,
                           tu_muid_tostate(ws, request));
            break;
        case TC_REG_PURGED:
            tu_muid_purge(ws, ws->conn, ws->dir, ws->table_sema, 0, ws->mu_id, ws->muid_index);
            break;
        default:
            TU_FATAL(ws, fn, kModule);
    }
    return fn.ret(result);
}

TC_EVENT tr_muid_reg(tws* ws, TC_EVENT request) {
    tc_scope fn(ws, kRcvName);
    trace_request(ws, fn, request);
    TC_EVENT result = TC_REGISTRY_DONE;
    switch (request) {
        case TC_REG_INSPECT:
            result = tu_muid_toevent(ws, current_state(ws));
            break;
        case TC_REG_IN_TRANSIT: {
            uint16_t state = current_state(ws);
            if (state == static_cast<uint16_t>(MUID_STATE::NOT_ASSIGNED))
                tu_muid_receive(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->mu_instance, &ws->muid_index);
            else if (state == static_cast<uint16_t>(MUID_STATE::SUSPENDED))
                update_current(ws, MUID_UPD_STATE | MUID_UPD_INSTANCE | MUID_UPD_CONV_FAILED | MUID_UPD_DISPOSITION,
                               static_cast<uint16_t>(MUID_STATE::IN_TRANSIT), ws->mu_instance);
            else
                TU_FATAL(ws, fn, kModule);
            break;
        }
        case TC_REG_INSTANCE: {
            int16_t diff = instance_difference(ws);
            result = diff > 0 ? TC_REG_INSTANCE_NEWER : diff == 0 ? TC_REG_INSTANCE_SAME : TC_REG_INSTANCE_OLDER;
            break;
        }
        case TC_REG_SUSPENDED:
            update_current(ws, MUID_UPD_STATE | MUID_UPD_CONV_FAILED | MUID_UPD_DISPOSITION,
                           static_cast<uint16_t>(MUID_STATE::SUSPENDED));
            break;
        case TC_REG_PURGED:
            tu_muid_purge(ws, ws->conn, ws->dir, ws->table_sema, 0, ws->mu_id, ws->muid_index);
            break;
        case TC_REG_TERMINATED: {
            uint16_t state = current_state(ws);
            if (state == static_cast<uint16_t>(MUID_STATE::PURGED))
                TU_FATAL(ws, fn, kModule);
            else if (state == static_cast<uint16_t>(MUID_STATE::NOT_ASSIGNED))
                tu_muid_term_nr(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->mu_instance, &ws->muid_index);
            else
                update_current(ws, MUID_UPD_STATE | MUID_UPD_SL_ENTRY | MUID_UPD_CONV_FAILED | MUID_UPD_DISPOSITION,
                               static_cast<uint16_t>(MUID_STATE::TERMINATED), 0, true);
            break;
        }
        default:
            TU_FATAL(ws, fn, kModule);
    }
    return fn.ret(result);
}

void tc_muid_set_disposition(tws* ws, MU_DISPOSITION disposition) {
    tc_muid_entry image;
    std::memset(&image, 0, sizeof image);
    image.disposition = static_cast<uint16_t>(disposition);
    tu_muid_update(ws, ws->conn, ws->dir, ws->table_sema, ws->mu_id, ws->muid_index, MUID_UPD_DISPOSITION, &image);
}
