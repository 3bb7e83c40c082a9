// Placeholders until the exception machines are built.
#include "tc/receive/moxtrexp.h"

#include "tc/common/tc_trace.h"
#include "tc/receive/tr_handlers.h"

namespace {
constexpr char kModule[] = "moxtrexp";
}

TC_EVENT tr_send_err_remu(tr_tws* ws, TC_EVENT) {
    tc_scope fn(ws, "tr_send_err_remu");
    return fn.ret(TC_RCV_ABEND);
}
TC_EVENT tr_discard_dist(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_discard_dist", kModule, __LINE__); }
TC_EVENT tr_susp_dist(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_susp_dist", kModule, __LINE__); }
TC_EVENT tr_send_err(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_send_err", kModule, __LINE__); }
TC_EVENT tr_send_err_crmu(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_send_err_crmu", kModule, __LINE__); }
TC_EVENT tr_err_sptm_remu(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_err_sptm_remu", kModule, __LINE__); }
TC_EVENT tr_remu_sp_tm(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_remu_sp_tm", kModule, __LINE__); }
TC_EVENT tr_susp_term(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_susp_term", kModule, __LINE__); }
