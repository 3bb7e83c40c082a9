// zeltr: the receive agent over LU 6.2 on the agent task frame. An attach
// that started the process is refused by the init-exit callback when the
// process ends while its workspace is being made.
#include "frame/task_table.h"
#include "tc/common/tc_trace.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/receive/moxtrtop.h"

const task_table_entry task_table[] = {
    {"zeltr", moxtr, TR_WORKSPACE_SIZE, tu_reject_conv_early},
    {},
};
const load_task_entry load_task_table[] = {{}};
const int frame_trace_area = TC_AREA;
const char* const frame_usage =
    "usage: zeltr                          (an attach, handed over by the SNA-server stand-in)\n"
    "       zeltr AZ09 CONNECTION-INDEX    (the router: zelnode start zeltr CONNECTION)\n"
    "The receive agent over LU 6.2 of the node named by OSTMBASE.\n";
