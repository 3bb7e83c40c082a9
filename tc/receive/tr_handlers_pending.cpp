// The unit handlers and the send turn as they stand until their machines are
// built. None of them receives anything: each answers as for a unit this
// agent cannot take, so that the conversation ends abnormally and the
// partner keeps the unit for a later conversation. The send turn sends
// nothing; control MUs queued by other tasks stay queued for a conversation
// that can send them.
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_trace.h"
#include "tc/receive/tr_handlers.h"

namespace {

// The unit is left to the partner: the receiving machine ends the
// conversation with an abnormal deallocation.
TC_EVENT refuse(tr_tws* ws, const char* function, TC_EVENT answer) {
    tc_scope fn(ws, function);
    tc_trace(ws, TC_TRC_STATE, fn, "%s not taken by this agent", tr_mu_type_name(ws->tr.mu_type));
    return fn.ret(answer);
}

}  // namespace

TC_EVENT tr_receive_dmu(tr_tws* ws, TC_EVENT) { return refuse(ws, "tr_receive_dmu", TC_RCV_ABEND); }
TC_EVENT tr_cqmu_handler(tr_tws* ws, TC_EVENT) { return refuse(ws, "tr_cqmu_handler", TC_RCV_CMU_FAILED); }
TC_EVENT tr_semu_handler(tr_tws* ws, TC_EVENT) { return refuse(ws, "tr_semu_handler", TC_RCV_CMU_FAILED); }
TC_EVENT tr_rrmu_handler(tr_tws* ws) { return refuse(ws, "tr_rrmu_handler", TC_RCV_CMU_FAILED); }
TC_EVENT tr_send_err_remu(tr_tws* ws, TC_EVENT) { return refuse(ws, "tr_send_err_remu", TC_RCV_ABEND); }

// A PRMU asks for no answer and its handler knows no failure: the MU_ID stays
// as registered until the purge is built.
TC_EVENT tr_prmu_handler(tr_tws* ws, TC_EVENT) { return refuse(ws, "tr_prmu_handler", TC_RCV_MU_DONE); }

TC_EVENT tr_sending(tr_tws* ws, TC_EVENT) {
    tc_scope fn(ws, "tr_sending");
    tu_chk_shutdown(tr_common(ws));
    return fn.ret(TC_TURN_AROUND);
}
