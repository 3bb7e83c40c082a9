// zelsts: the STS scheduled-work sender on the agent task frame.
#include "frame/task_table.h"
#include "sts/moxsvmln.h"

const task_table_entry task_table[] = {
    {"zelsts", moxsts, sizeof(sts_tws), nullptr},
    {},
};
const load_task_entry load_task_table[] = {{}};
const int frame_trace_area = STS_AREA;
