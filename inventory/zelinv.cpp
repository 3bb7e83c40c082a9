// zelinv, the inventory converter: its task table on the frame.
#include "frame/task_table.h"
#include "inventory/moxinv.h"

const task_table_entry task_table[] = {
    {"zelinv", moxinv, 65536, nullptr},
    {},
};
const load_task_entry load_task_table[] = {{}};
const int frame_trace_area = 39;
const char* const frame_usage =
    "usage: zelinv [-x]\n"
    "Runs the scanners and writes the inventory file $OSTMBASE/ZELHWINV; errors go to\n"
    "zelhwsw.err in the current folder, and with -x a trace to zelhwsw.trc.\n";
