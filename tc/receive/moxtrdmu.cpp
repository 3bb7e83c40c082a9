// Placeholder until the reception machine is built: the unit is left to the
// partner and the conversation ends abnormally.
#include "tc/common/tc_trace.h"
#include "tc/receive/tr_handlers.h"

TC_EVENT tr_receive_dmu(tr_tws* ws, TC_EVENT) {
    tc_scope fn(ws, "tr_receive_dmu");
    return fn.ret(TC_RCV_ABEND);
}
