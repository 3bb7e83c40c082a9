// Placeholders until object writing and the hand-off are built.
#include "tc/receive/moxtrobj.h"

#include "tc/common/tc_trace.h"

namespace {
constexpr char kModule[] = "moxtrobj";
}

TC_EVENT tr_agt_obj_start(tr_tws* ws) { tu_fatal(ws, "tr_agt_obj_start", kModule, __LINE__); }
TC_EVENT tr_agt_obj_write(tr_tws* ws) { tu_fatal(ws, "tr_agt_obj_write", kModule, __LINE__); }
TC_EVENT tr_agt_obj_end(tr_tws* ws) { tu_fatal(ws, "tr_agt_obj_end", kModule, __LINE__); }
TC_EVENT tr_svr_obj_start(tr_tws* ws) { tu_fatal(ws, "tr_svr_obj_start", kModule, __LINE__); }
TC_EVENT tr_svr_obj_write(tr_tws* ws, uint16_t) { tu_fatal(ws, "tr_svr_obj_write", kModule, __LINE__); }
TC_EVENT tr_svr_obj_end(tr_tws* ws) { tu_fatal(ws, "tr_svr_obj_end", kModule, __LINE__); }
TC_EVENT tr_enq_sched(tr_tws* ws, TC_EVENT) { tu_fatal(ws, "tr_enq_sched", kModule, __LINE__); }
