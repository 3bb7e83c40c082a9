// zelinv, the inventory converter: its task table on the frame.
#include "frame/task_table.h"
#include "inventory/moxinv.h"

const task_table_entry task_table[] = {
    {"zelinv", moxinv, 65536, nullptr},
    {},
};
const load_task_entry load_task_table[] = {{}};
const int frame_trace_area = 39;
