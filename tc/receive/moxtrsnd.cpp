// Placeholder until the sending machine is built: the send turn sends
// nothing; control MUs queued by other tasks stay queued.
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_trace.h"
#include "tc/receive/tr_handlers.h"

TC_EVENT tr_sending(tr_tws* ws, TC_EVENT) {
    tc_scope fn(ws, "tr_sending");
    tu_chk_shutdown(tr_common(ws));
    return fn.ret(TC_TURN_AROUND);
}
