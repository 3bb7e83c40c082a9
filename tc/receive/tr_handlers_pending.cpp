// The control-MU handlers as they stand until their machines are built. None
// of them answers: each fails as for a unit this agent cannot take, so that
// the partner keeps the unit for a later conversation.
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

TC_EVENT tr_cqmu_handler(tr_tws* ws, TC_EVENT) { return refuse(ws, "tr_cqmu_handler", TC_RCV_CMU_FAILED); }
TC_EVENT tr_semu_handler(tr_tws* ws, TC_EVENT) { return refuse(ws, "tr_semu_handler", TC_RCV_CMU_FAILED); }
TC_EVENT tr_rrmu_handler(tr_tws* ws) { return refuse(ws, "tr_rrmu_handler", TC_RCV_CMU_FAILED); }

// A PRMU asks for no answer and its handler knows no failure: the MU_ID stays
// as registered until the purge is built.
TC_EVENT tr_prmu_handler(tr_tws* ws, TC_EVENT) { return refuse(ws, "tr_prmu_handler", TC_RCV_MU_DONE); }
