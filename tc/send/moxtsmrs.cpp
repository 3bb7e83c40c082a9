// Placeholder until the resynchronisation is built: the conversation ends
// abnormally and the registry keeps its flag for a later conversation.
#include "tc/send/moxtsmrs.h"

#include "tc/common/tc_trace.h"

TC_EVENT ts_mu_id_resynch(ts_tws* ws) {
    tc_scope fn(ws, "ts_mu_id_resynch");
    return fn.ret(TC_END_ABEND);
}
