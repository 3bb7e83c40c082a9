// The steps that both transmission agents take when they start and end
// (module moxtucm2): attaching the node's segments, secure queues and
// semaphores, the exit-flag and task-limit checks, and the counting of
// tasks and conversations in the control segment and the connection entry.
// Each agent keeps its own order of steps, messages and way out; these are
// the pieces that are the same in both.
#pragma once

#include <cstdint>

#include "tc/common/tws.h"

constexpr uint32_t TC_MSG_EXIT_FLAG_CONN = 40521;    // "%s|%hu|%hd": connection name, direction, flag
constexpr uint32_t TC_MSG_EXIT_FLAG = 40713;         // "%hd": the flag, the task not bound yet
constexpr uint32_t TC_MSG_TOO_MANY_TASKS = 40716;    // no inserts
constexpr uint32_t TC_MSG_TASKS_UNHELD = 40714;      // "%lu|%lu": units held by no live task, units counted

// Counts never wrap: a count already 0 would otherwise read 65535 and
// refuse every later task of the node.
inline void tc_count_down(uint16_t& count) {
    if (count > 0) --count;
}

// Finds the four segments. When one is missing (or the control segment has
// another size than this program's), logs `msg` with the start mode, the
// connection and, when `dir_insert`, the direction, traces the four
// pointers and returns false.
[[nodiscard]] bool tc_find_segments(tws* ws, uint32_t msg, bool dir_insert, const char* function);
// Opens the four secure queues in the order given, stopping at the first
// that fails (false).
[[nodiscard]] bool tc_open_secqs(tws* ws, const tc_secq_def* const (&order)[4]);
// Opens MOXNGFRS, MOXNGSSS and the direction's table semaphore; a failure
// is a fatal internal error of `function`.
void tc_open_semas(tws* ws, const char* table_sema, const char* function, const char* module);
// What the start-up's checks from the free token on found.
enum class TC_START_CHECK { PASSED, NO_TOKEN, NO_FILE_SERVER, SHUTDOWN, EXIT_FLAG, TASK_LIMIT };
// The start-up's steps from the free token on, each traced as a step of
// `function`: claim a free token (logging `no_token_msg` with the start mode
// and the connection when there is none; *token_held tells whether one is
// held), start the file-server handle, then test the shutdown flag, the
// exit flag and the task limit (a listener's or an attach's start counts
// itself there). What to give back on a refusal is the caller's.
[[nodiscard]] TC_START_CHECK tc_start_checks(tws* ws, uint32_t no_token_msg, const char* raised_trace, bool* token_held,
                               const char* function, const char* module);
// The TC exit flag refuses every start while it is not 0: false after
// logging 40521 (bound) or 40713 (not bound yet).
[[nodiscard]] bool tc_exit_flag_clear(tws* ws);
// The node's limit on transmission tasks, tested under MOXNGSSS; a task
// that counts itself (`count_self`) raises its direction's total in the
// same hold, so that two starting tasks cannot both pass at the last place.
// False after logging 40716.
[[nodiscard]] bool tc_below_task_limit(tws* ws, bool count_self, const char* raised_trace, const char* function,
                         const char* module);
// The conversation just allocated or accepted, counted in the connection
// entry (and, with `count_task`, the task too, logging `started_msg`); the
// flags record what was raised.
void tc_count_conversation(tws* ws, bool count_task, uint16_t& task_counted, uint16_t& conv_counted,
                           uint32_t started_msg, const char* function, const char* module);
// Gives back the conversation counted by tc_count_conversation.
void tc_give_conversation(tws* ws, const char* function, const char* module);
// Gives back the task's counts: the connection's running tasks when
// `conn_counted` (logging `ended_msg`), and always the node's total.
void tc_give_task_count(tws* ws, bool conn_counted, uint32_t ended_msg, const char* total_trace,
                        const char* function, const char* module);
// The exit routine's work: any non-zero reason sets the node's shutdown
// flag; a reason other than an interrupt (2) or a termination request (15)
// is logged with `msg`.
uint16_t tc_agent_exit(void* ws, tws* common, uint32_t reason, uint32_t msg, const char* function);
