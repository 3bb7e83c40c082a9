// The receive agent's spine (module moxtrtop): the task body moxtr, which
// starts the task and gives its counts, token and a conversation it never
// served back on the way out; the conversation manager tr_manager
// (DS_RCV_MANAGER), which alternates send and receive turns on the one LU 6.2
// conversation; tr_decr_task_count; and the exit routine tr_exit.
#pragma once

#include <cstdint>

#include "tc/cpic/tr_workspace.h"

// Results of moxtr, the process exit code.
constexpr int16_t TR_RESULT_DONE = 0;
constexpr int16_t TR_RESULT_REFUSED = 50;

// The command-line keyword of a router start: "AZ09" <connection index>.
constexpr char TR_ROUTER_KEYWORD[] = "AZ09";

// Workspace size of the task-table row: the record's own size where the
// native pointers make it larger than the 1904 bytes asked for.
constexpr uint32_t TR_WORKSPACE_SIZE = sizeof(tr_tws) > 1904 ? static_cast<uint32_t>(sizeof(tr_tws)) : 1904;

// Messages of the start-up and the manager.
constexpr uint32_t TR_MSG_BAD_CONN_INDEX = 40519;
constexpr uint32_t TR_MSG_EXIT_FLAG_CONN = 40521;
constexpr uint32_t TR_MSG_TASK_STARTED = 40527;
constexpr uint32_t TR_MSG_TASK_ENDED = 40529;
constexpr uint32_t TR_MSG_EXIT_REASON = 40531;
constexpr uint32_t TR_MSG_NO_MEMORY = 40630;
constexpr uint32_t TR_MSG_NO_SEGMENTS = 40631;
constexpr uint32_t TR_MSG_NOT_LU62 = 40632;
constexpr uint32_t TR_MSG_NO_SECQ = 40633;
constexpr uint32_t TR_MSG_NO_TOKEN = 40634;
constexpr uint32_t TR_MSG_EXIT_FLAG = 40713;
constexpr uint32_t TR_MSG_TOO_MANY_TASKS = 40716;

// The task body of the task-table row "zeltr": 0 once the manager has run,
// 50 after a refused start.
[[nodiscard]] int16_t moxtr(void* ws, const char* task_name, int argc, char** argv);
// DS_RCV_MANAGER: TC_START_ROUTER allocates and sends first, TC_START_PARTNER
// accepts and receives first. Its result is not used.
[[nodiscard]] TC_EVENT tr_manager(tr_tws* ws, TC_EVENT input);
// Gives back the receive task count this task holds (a router start's, or
// the one the manager raised) and the node's total receive tasks.
void tr_decr_task_count(tr_tws* ws);
// The exit routine: any non-zero reason sets the node's shutdown flag.
[[nodiscard]] uint16_t tr_exit(void* ws, uint32_t reason);

// The router-start connection index of a command line, or TC_NO_CONN when it
// is not a decimal number below 65536. Exposed for the tests.
[[nodiscard]] uint16_t tr_parse_conn_index(const char* text);
