// The send agent's spine (module moxtstop): the task body moxts, which
// starts the task, runs its one conversation and gives back its counts, its
// token and a handed-over conversation it never served; the exit routine
// ts_exit; and the machines of the conversation: the manager (allocate or
// accept, alternate send and receive turns, resynchronise, end), the send
// turn and the receive turn.
#pragma once

#include <cstdint>

#include "tc/common/tc_event.h"
#include "tc/send/ts_workspace.h"

// Results of moxts, the process exit code.
constexpr int16_t TS_RESULT_DONE = 0;
constexpr int16_t TS_RESULT_REFUSED = 50;

// Command-line keywords: the router's "YI81 <connection>" and the TCP
// listener's "ACCEPT <listen socket> <socket>".
constexpr char TS_ROUTER_KEYWORD[] = "YI81";
constexpr char TS_LISTENER_KEYWORD[] = "ACCEPT";
// The two forms, for "--help" and for a command line that is neither.
constexpr char TS_USAGE[] =
    "usage: zeltcps YI81 CONNECTION-INDEX          (the router: zelnode start zeltcps CONNECTION)\n"
    "       zeltcps ACCEPT LISTEN-SOCKET SOCKET    (the TCP listener: zelnode listen zeltcps)\n"
    "The send agent over TCP/IP of the node named by OSTMBASE.\n";

// Workspace size of the task-table row: the record's own size where the
// native pointers make it larger than the 2124 bytes asked for.
constexpr uint32_t TS_WORKSPACE_SIZE = sizeof(ts_tws) > 2124 ? static_cast<uint32_t>(sizeof(ts_tws)) : 2124;

// Tag of the REMU condition-report buffer.
constexpr const char TS_REMU_SNACR_TAG[] = "MOXTCSNA";

// Messages of the start-up, the counting and the machines.
constexpr uint32_t TS_MSG_RAMU_IGNORED = 40500;      // "%s"
constexpr uint32_t TS_MSG_BAD_CONN_INDEX = 40518;    // "%hu|%hu"
constexpr uint32_t TS_MSG_TASK_STARTED = 40526;      // "%hu|%s|%hu"
constexpr uint32_t TS_MSG_TASK_ENDED = 40528;        // "%hu|%s|%hu"
constexpr uint32_t TS_MSG_EXIT_REASON = 40530;       // "%hd"
constexpr uint32_t TS_MSG_NO_SEGMENTS = 40576;       // "%hu|%hu|%hu"
constexpr uint32_t TS_MSG_NO_SNACR = 40617;          // "%s|%ld"
constexpr uint32_t TS_MSG_PARTNER_ENDS = 40620;      // "%s"
constexpr uint32_t TS_MSG_NO_MEMORY = 40625;         // "%hu|%hu"
constexpr uint32_t TS_MSG_CTL_NOT_READY = 40626;     // "%hu|%hu"
constexpr uint32_t TS_MSG_NOT_TCPIP = 40627;         // "%hu|%hu"
constexpr uint32_t TS_MSG_NO_SECQ = 40628;           // "%hu|%hu"
constexpr uint32_t TS_MSG_NO_TOKEN = 40629;          // "%hu|%hu"
constexpr uint32_t TS_MSG_BAD_COMMAND = 40711;       // no inserts
// The exit flag (40521, 40713) and the task limit (40716): moxtucm2_start.h.

// The task body of the task-table row "zeltcps": 0 once the manager has
// run, 50 after a refused start.
[[nodiscard]] int16_t moxts(void* ws, const char* task_name, int argc, char** argv);
// Gives back the send-task counts this task holds: the connection's (a
// router start's, or the one the manager raised for an accepted
// conversation) and always the node's total.
void ts_decr_task_count(ts_tws* ws);
// The exit routine: any non-zero reason sets the node's shutdown flag.
[[nodiscard]] uint16_t ts_exit(void* ws, uint32_t reason);

// DS_SEND_MANAGER: TC_START_ROUTER allocates and sends first,
// TC_START_PARTNER accepts and receives first. No result.
void ts_manager(ts_tws* ws, TC_EVENT input);
// DS_SEND_SENDING, one send turn from TC_START: TC_END_ABEND, TC_END_FAILED,
// TC_END_NORMAL, TC_TURN_AROUND or TC_RESYNCH_NEEDED.
[[nodiscard]] TC_EVENT ts_sending(ts_tws* ws, TC_EVENT input);
// DS_SEND_RECEIVING, one receive turn from TC_START: TC_END_ABEND,
// TC_END_FAILED or TC_TURN_AROUND.
[[nodiscard]] TC_EVENT ts_receiving(ts_tws* ws, TC_EVENT input);

// A number of the command line as the start-up reads it: a decimal integer
// after optional blanks and sign, up to the first other character (none
// reads as 0). A connection index outside 0-65535 reads as 65535, so that
// it is refused rather than wrapped onto a connection that exists.
[[nodiscard]] int32_t ts_parse_number(const char* text);
[[nodiscard]] uint16_t ts_parse_conn_index(const char* text);
