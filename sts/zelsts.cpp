// zelsts: the STS scheduled-work sender on the agent task frame.
#include "frame/task_table.h"
#include "sts/moxsvmln.h"

// The size must be that of the workspace type moxsts works on. An empty row closes the table,
// which carries no count.
const task_table_entry task_table[] = {
    {"zelsts", moxsts, sizeof(sts_tws), nullptr},
    {},
};
const load_task_entry load_task_table[] = {{}};
const int frame_trace_area = STS_AREA;
// The limits in this text repeat those of sts_poll_settings and have to change with them.
const char* const frame_usage =
    "usage: zelsts [CONNECTION]\n"
    "Sends the requests scheduled for CONNECTION (else for every connection) over the RB API,\n"
    "on the node named by OSTMBASE. With sts_perm_conn set in the environment it keeps serving:\n"
    "sts_perm_conn=MILLISECONDS is the delay between two polls of the schedule queue (501 to\n"
    "65535; a smaller value or none takes 3000), at most three quarters of the node's idle time.\n";
