// zeltcps: the send agent over TCP/IP (the TCP/IP conversation layer and the
// send engine on the frame).
#include "frame/task_table.h"
#include "tc/common/tc_trace.h"
#include "tc/send/moxtstop.h"

const task_table_entry task_table[] = {
    {"zeltcps", moxts, TS_WORKSPACE_SIZE, nullptr},
    {},
};
const load_task_entry load_task_table[] = {{}};
const int frame_trace_area = TC_AREA;
const char* const frame_usage = TS_USAGE;
