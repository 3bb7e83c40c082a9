// The agent task frame: the common start of the agent programs.
//
// Each program links the frame's main (frame/frame_main.cpp) and defines its
// own task table, load-task table and trace area:
//
//   const task_table_entry task_table[] = {
//       {"zeltcps", moxts, workspace_size, nullptr},
//       {},
//   };
//   const load_task_entry load_task_table[] = {{}};
//   const int frame_trace_area = 29;
//   const char* const frame_usage = "usage: zeltcps ...\n";
//
// The frame derives the task name from the program's file name, finds its
// row, creates the task workspace through the common-services library, runs
// the task body and ends the process with the body's 16-bit result.
#pragma once

#include <cstdint>

// Task body: (workspace, task name, argument count, argument vector).
using task_body = int16_t (*)(void* ws, const char* task_name, int argc, char** argv);
using init_exit_callback = void (*)();

struct task_table_entry {
    char name[12];                   // lower case, at most 11 characters; empty ends the table
    task_body body;
    uint32_t workspace_size;         // at least the size of the program's workspace record
    init_exit_callback init_exit;    // run if the process ends while the workspace is made
};

struct load_task_entry {
    char name[12];                   // empty ends the table
    const char* command_line;
};

// A thread task's start record, owned by the thread once it runs.
struct task_start_record {
    uint16_t task_index;
    char* args_copy;                 // kTaskArgsCopySize bytes
    uint32_t argc;
    char* argv[7];                   // six arguments and a null
};
constexpr uint32_t kTaskArgsCopySize = 165;

// Results of co_create_task.
constexpr uint16_t kTaskStarted = 0;
constexpr uint16_t kTaskNotStarted = 281;
constexpr uint16_t kTaskNotFound = 288;

// Exit code of a program whose task cannot start.
constexpr int kFrameExitRefused = 99;

// Message numbers the frame logs.
constexpr uint32_t kMsgTaskNotStarted = 0x8C04;
constexpr uint32_t kMsgTaskNotFound = 0x8C0E;
constexpr uint32_t kMsgTaskStartEnded = 0x8C18;

// The program's tables and trace area (defined by each program).
extern const task_table_entry task_table[];
extern const load_task_entry load_task_table[];
extern const int frame_trace_area;
// The program's usage, printed for "--help" or "-h" (defined by each program).
extern const char* const frame_usage;

// The task name of a program path: the text after the last "\" or "/", at
// most 11 characters, cut at its first ".", in lower case.
void frame_task_name(const char* argv0, char name[12]);

// The program entry (never returns).
[[noreturn]] int frame_main(int argc, char** argv);

void call_task(void* ws, uint16_t task_index, int argc, char** argv);
void task_exit_handler();
[[nodiscard]] uint16_t co_create_task(void* ws, const char* task_name, int argc, char** argv);
void* task_thread_main(void* start_record);
