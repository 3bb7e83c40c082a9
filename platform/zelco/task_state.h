// What the library keeps of each task beside the header it shows the task.
#pragma once

#include <cstdint>
#include <string>

#include "zelco.h"

namespace zelco {

struct task_state {
    char name[12] = {};
    uint32_t size = 0;
    bool main_task = false;
    int trace_fd = -1;                 // opened at the first trace line
    char build_date[16] = {};
    char build_time[16] = {};
};

// Close the semaphores and secure queues that the task of `ws` opened, at
// its end: a process that runs many tasks one after the other (zelnode's
// listener and router, with a recovery after each agent) would otherwise
// keep every one of their files open.
void close_task_semaphores(void* ws);
void close_task_queues(void* ws);

// The task of a workspace that co_init_task returned; null for null.
[[nodiscard]] task_state* task_of(void* ws);
// The task name for log lines: the workspace's task, else the program name.
[[nodiscard]] std::string program_name(void* ws);
// "YYYY-MM-DD hh:mm:ss" (19 characters) in local time, with ".mmm" when asked.
[[nodiscard]] std::string local_time_stamp(bool millis);

// Reads ZEL_TRACE again (traces are switched once per process otherwise).
void reload_trace_settings();

// The title last given to co_set_title (no console window exists on Linux).
[[nodiscard]] std::string current_title();

}  // namespace zelco
