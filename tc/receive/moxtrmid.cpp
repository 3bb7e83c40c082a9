// Placeholder until the MU_ID handler is built.
#include "tc/receive/moxtrmid.h"

#include "tc/common/tc_trace.h"

TC_EVENT tr_mu_id_handler(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_mu_id_handler", "moxtrmid", __LINE__); }
