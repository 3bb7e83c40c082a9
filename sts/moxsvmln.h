// The STS scheduled-work sender: the task body moxsts and its functions.
//
// The task takes the scheduled work of the node's scheduled-work memory
// connection by connection and sends each request record of the schedule
// queue ZELSHSCH over the RB API, keeping the record's status and the work
// entry's flags, throwing expired requests away and marking connections for
// retry. It holds the scheduled-work lock for all work on the shared memory
// and releases it only around calls that may wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel_cursor.h"
#include "zel_trace.h"
#include "zelco.h"
#include "zelrb.h"
#include "zelsw.h"

constexpr int STS_AREA = 26;        // the STS sender's steps, classes 1 to 5
constexpr int STS_AREA_FLOW = 39;   // entry and exit of every function
constexpr int STS_TRC_DETAIL = 5;

// STS_RESULT: the result of the per-connection routines.
constexpr uint16_t STS_DONE = 0;
constexpr uint16_t STS_QUEUE_GONE = 1;
constexpr uint16_t STS_RB_START_FAILED = 2;
constexpr uint16_t STS_LOCK_LOST = 3;
constexpr uint16_t STS_UNREADABLE = 4;
constexpr uint16_t STS_RETRY = 5;
constexpr uint16_t STS_STOP = 6;
constexpr uint16_t STS_NO_MEMORY = 7;
constexpr uint16_t STS_SET_ASIDE = 8;   // the request was set aside as failed: go on with the next

// RR_STATUS: the statuses the task writes into a request record.
constexpr uint16_t RR_EXPIRED = 4;
constexpr uint16_t RR_FAILED = 5;    // set aside: the record can never be read whole
constexpr uint16_t RR_SENT = 6;
constexpr uint16_t RR_SENDING = 9;

// The request record (an element of ZELSHSCH): the fields the task touches.
constexpr size_t RR_OFF_CORRELATOR = 56;      // 88 bytes
constexpr size_t RR_OFF_CORREL_ITEM = 144;    // 16 bytes
constexpr size_t RR_OFF_STATUS = 404;         // u16
constexpr size_t RR_OFF_DATA_LENGTH = 412;    // u16
constexpr size_t RR_OFF_DATA = 548;           // correlation data

// Messages.
constexpr uint32_t STS_MSG_STARTED = 0x8A01;
constexpr uint32_t STS_MSG_ENDED = 0x8A02;
constexpr uint32_t STS_MSG_READ = 0x8A04;
constexpr uint32_t STS_MSG_SENT = 0x8A05;
constexpr uint32_t STS_MSG_COMPLETED = 0x8A06;
constexpr uint32_t STS_MSG_CONN_START = 0x8A08;
constexpr uint32_t STS_MSG_CONN_END = 0x8A09;
constexpr uint32_t STS_MSG_ABEND = 0x8A0E;
constexpr uint32_t STS_MSG_NO_BUFFER = 0x8A0F;
constexpr uint32_t STS_MSG_NO_QUEUE = 0x8A10;
constexpr uint32_t STS_MSG_NO_SW = 0x8A11;
constexpr uint32_t STS_MSG_MAX_TASKS = 0x8A12;
constexpr uint32_t STS_MSG_QUIESCED = 0x8A13;
constexpr uint32_t STS_MSG_STOP_REQUEST = 0x8A14;
constexpr uint32_t STS_MSG_TERMINATING = 0x8A15;
constexpr uint32_t STS_MSG_NO_LINK = 0x8A16;
constexpr uint32_t STS_MSG_NO_CONN_RECORD = 0x8A17;
constexpr uint32_t STS_MSG_UNREADABLE = 0x8A18;
constexpr uint32_t STS_MSG_NOT_ACCEPTED = 0x8A19;
constexpr uint32_t STS_MSG_SET_ASIDE = 0x8A1A;
constexpr uint32_t STS_MSG_FATAL = 0x8C05;

constexpr uint32_t STS_RB_BUFFER_START = 0x7400;
constexpr char STS_RB_TAG[] = "STS_RB_DATA";

// The task workspace.
struct sts_tws {
    sw_context sw;
    uint8_t rb_handle[RB_HANDLE_SIZE];
    uint8_t rb_request[RB_START_SIZE];   // the RB_START_API block is built here
    sw_conn_id current;                  // the connection being served
    uint8_t* rb_buffer;                  // send header, then the request record
    uint32_t rb_buffer_size;
    uint32_t needed_size;                // the last record's length + 32
    co_secq_handle schedule_q;           // ZELSHSCH
    uint16_t sts_no_loop;                // 1 in permanent-connection mode
    uint16_t sts_loop_delay;             // ms between polls in permanent-connection mode
    uint16_t sts_total_delay;            // s that permanent-connection mode polls without work
    uint32_t record_length;              // the record in the RB buffer, as read
};

// Gives the scheduled-work lock back. An unlock fails only without a lock
// file, and the system does not refuse to drop a lock of one's own: there
// is nothing left to do.
inline void sts_unlock(sts_tws* ws) { (void)sw_unlock(ws, &ws->sw); }

// The u16 fields of records and blocks, little-endian.
[[nodiscard]] inline uint16_t sts_get_u16(const uint8_t* at) {
    zel::byte_reader r(at, 2);
    uint16_t v = 0;
    // A 2-byte reader over 2 bytes cannot fall short.
    (void)r.get_u16_le(v);
    return v;
}
inline void sts_set_u16(uint8_t* at, uint16_t v) {
    zel::byte_writer w(at, 2);
    w.put_u16_le(v);
}

// Every function traces its entry, exit and result in area 39.
class sts_scope : public co_trace_scope {
public:
    sts_scope(void* ws, const char* function) : co_trace_scope(ws, STS_AREA_FLOW, function) {}
};

template <typename... A>
inline void sts_trace(void* ws, const char* function, const char* fmt, const A&... args) {
    co_trc2(ws, STS_TRC_DETAIL, STS_AREA, function, fmt, args...);
}

// Logs the fatal internal error and ends the process at once with exit code 0.
[[noreturn]] void sts_fatal(sts_tws* ws, const char* function, int line);

int16_t moxsts(void* ws, const char* task_name, int argc, char** argv);

// The poll settings of permanent-connection mode from the value of
// sts_perm_conn (null: not set) and the configured idle base in seconds.
void sts_poll_settings(const char* perm_conn, uint32_t idle_base, uint16_t* no_loop, uint16_t* loop_delay,
                       uint16_t* total_delay);
// Fills the 32-byte send header in front of a record of `record_length`
// bytes; false when the length does not fit the header's length field.
[[nodiscard]] bool sts_fill_send_header(uint8_t* header, const uint8_t* rb_handle, uint32_t record_length);
// True when a record of `length` bytes holds every field that the task reads.
[[nodiscard]] bool sts_record_usable(const uint8_t* record, uint32_t length);

void sts_main_loop(sts_tws* ws);
[[nodiscard]] uint16_t sts_process_conn(sts_tws* ws, const sw_conn_id* id);
[[nodiscard]] uint16_t sts_init_rbapi(sts_tws* ws, const sw_conn_id* id);
[[nodiscard]] uint16_t sts_conn_loop(sts_tws* ws, const sw_conn_id* id);
[[nodiscard]] uint16_t sts_conn_term(sts_tws* ws, const sw_conn_id* id, int started, uint16_t result);
[[nodiscard]] uint16_t sts_stop_processing(sts_tws* ws);
uint16_t sts_exit_proc(void* ws, uint32_t reason);

// Request handling. All are called with the lock held and return with it
// held, except after STS_LOCK_LOST.
// The next request: *work_id is its work id or SW_NONE; the result is
// STS_DONE, STS_LOCK_LOST (0x8A11 logged), or the failure that stopped the
// throwing away of an expired request (STS_QUEUE_GONE, STS_UNREADABLE,
// STS_NO_MEMORY; the lock is held).
[[nodiscard]] uint16_t sts_what_rr_next(sts_tws* ws, const sw_conn_id* id, uint16_t* work_id);
// Reads the request into the RB buffer. A record too short for its fields
// is completed at once with RR_FAILED (0x8A1A logged): STS_SET_ASIDE, or
// the completion's failure.
[[nodiscard]] uint16_t sts_get_rr(sts_tws* ws, const sw_conn_id* id, uint16_t* work_id);
[[nodiscard]] uint16_t sts_complete_rr(sts_tws* ws, const sw_conn_id* id, uint16_t* work_id, uint16_t status);
[[nodiscard]] uint16_t sts_chk_workid(sts_tws* ws, sw_conn_queue* queue, uint16_t* work_id, uint16_t record_id);
// STS_DONE, or STS_LOCK_LOST (0x8A11 logged) when the lock could not be taken again.
[[nodiscard]] uint16_t sts_chk_expired(sts_tws* ws, const sw_conn_id* id);
