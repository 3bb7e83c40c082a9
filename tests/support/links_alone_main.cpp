// Linked with every object of one library and nothing else that library
// does not name: the program links only if its dependencies are complete.
#ifdef ZEL_PROGRAM_TASK_TABLES
// The frame takes its tables from the program that uses it: empty ones here.
#include "frame/task_table.h"
const task_table_entry task_table[] = {{}};
const load_task_entry load_task_table[] = {{}};
const int frame_trace_area = 0;
const char* const frame_usage = "";
#endif

int main() { return 0; }
