// Placeholder until the REMU handler is built: a REMU ends the conversation
// abnormally and the distribution stays as it is for a later conversation.
#include "tc/send/moxtsrem.h"

#include "tc/common/tc_trace.h"

TC_EVENT ts_remu_handler(ts_tws* ws, TC_EVENT) {
    tc_scope fn(ws, "ts_remu_handler");
    return fn.ret(TC_SUB_FAILED);
}
