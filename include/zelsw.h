// zelsw: the scheduled-work library as the STS sender calls it.
//
// The scheduled work of a node lives in one named shared segment: the STS
// header, then the connection queues, then the pool of work entries. Each
// connection queue has three priority chains (MAX, HIGH, LOW) of work
// entries linked by index; finished entries go to the header's completed
// chain. One lock guards the whole segment: a kernel file lock that is
// released when its holder dies; sw_lock waits for it at most the header's
// lock_wait seconds.
//
// Pointers that the library returns are valid only while the caller holds
// the lock without a break; after every sw_unlock they are fetched again,
// and work ids may have changed (entries can be moved while the lock is free).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel_cursor.h"

constexpr char SW_SEGMENT_NAME[] = "ZELSWMEM";
constexpr char SW_LOCK_NAME[] = "ZELSWLCK";
constexpr uint16_t SW_NONE = 0xFFFF;   // no work id, no queue index

// Results.
constexpr uint16_t SW_OK = 0;
constexpr uint16_t SW_NO_MEMORY = 1;      // the segment is missing or not a scheduled-work segment
constexpr uint16_t SW_LOCK_TIMEOUT = 2;   // the lock was not free within lock_wait seconds
constexpr uint16_t SW_LOCK_ERROR = 3;
constexpr uint16_t SW_NOT_LOCKED = 4;     // the call needs the lock
constexpr uint16_t SW_NO_MORE = 5;        // no further connection in this pass
constexpr uint16_t SW_BAD_ID = 6;

// sw_in_exec_wnd results.
constexpr uint16_t SW_WND_OPEN = 0;
constexpr uint16_t SW_WND_NOT_YET = 4;
constexpr uint16_t SW_WND_PASSED = 16;

// STS states in the header.
constexpr uint16_t SW_STS_RUNNING = 0;
constexpr uint16_t SW_STS_QUIESCED = 2;

// Connection queue flags.
constexpr uint16_t SW_Q_ACTIVE = 0x0001;   // a task serves the connection
constexpr uint16_t SW_Q_HELD = 0x0004;     // held or deconfigured: no work is taken
constexpr uint16_t SW_Q_FAILED = 0x0010;   // its task ended abnormally
constexpr uint16_t SW_Q_RETRY = 0x0020;    // marked for a retry by sw_retry_q

// Connection queue states, recomputed by sw_state_change.
constexpr uint16_t SW_QS_IDLE = 0;      // no work
constexpr uint16_t SW_QS_WAITING = 1;   // work waits
constexpr uint16_t SW_QS_ACTIVE = 2;
constexpr uint16_t SW_QS_HELD = 3;
constexpr uint16_t SW_QS_RETRY = 4;
constexpr uint16_t SW_QS_FAILED = 5;

// Work entry flags.
constexpr uint16_t SW_E_READ = 0x0100;
constexpr uint16_t SW_E_SENT = 0x0200;
constexpr uint16_t SW_E_DONE = 0x0400;   // completed otherwise (expired, or set aside as failed)

// A request record of the schedule queue ZELSHSCH is read up to the end of
// its correlation data, which starts at byte 548 and is as long as the u16
// (little-endian) at byte 412 says. The size a record of `length` bytes
// needs for every field to be read; a shorter record can never be sent.
constexpr uint32_t SW_RECORD_DATA_LENGTH = 412;
constexpr uint32_t SW_RECORD_DATA = 548;
[[nodiscard]] inline uint32_t sw_record_size_needed(const uint8_t* record, size_t length) {
    zel::byte_reader in(record, length);
    uint16_t data_length = 0;
    if (!in.skip(SW_RECORD_DATA_LENGTH) || !in.get_u16_le(data_length)) return SW_RECORD_DATA;
    return SW_RECORD_DATA + data_length;
}

// Which chain an entry is on.
constexpr uint16_t SW_CHAIN_FREE = 0;
constexpr uint16_t SW_CHAIN_MAX = 1;
constexpr uint16_t SW_CHAIN_HIGH = 2;
constexpr uint16_t SW_CHAIN_LOW = 3;
constexpr uint16_t SW_CHAIN_COMPLETED = 4;

struct sw_chain_head {
    uint16_t head;    // first work id, SW_NONE when empty
    uint16_t tail;
    uint16_t count;
    uint16_t reserved;
};
static_assert(sizeof(sw_chain_head) == 8);

struct sw_sts_header {
    uint32_t magic;             // SW_MAGIC once the segment is complete
    uint16_t queue_max;         // connection queues in the segment
    uint16_t entry_max;         // work entries in the pool
    uint16_t sts_state;         // SW_STS_QUIESCED stops the STS tasks
    uint16_t sts_running;       // STS tasks running
    uint16_t lock_wait;         // seconds sw_lock waits for the lock
    uint16_t free_head;         // the free entries, linked by `next`
    uint16_t sts_max;           // STS tasks allowed at once
    uint16_t free_count;
    uint32_t sts_timer;         // the STS tasks' time stamp (co_start_timer(ws, 0))
    // The lock's holder and the one entry it is moving between chains, so
    // that the next holder can finish what a holder killed halfway left (see
    // sw_lock).
    uint32_t lock_owner;        // process id while the lock is held, 0 when free
    uint16_t transit;           // work id + 1 of the entry being moved, 0 for none
    uint16_t transit_phase;     // SW_TRANSIT_...
    uint16_t transit_chain;     // the chain it leaves, then the chain it joins (SW_CHAIN_...)
    uint16_t transit_queue;     // that chain's queue, SW_NONE for the completed chain
    uint8_t reserved1[48];
    sw_chain_head completed;    // entries the STS tasks have finished
    uint8_t reserved2[36];
};
constexpr uint32_t SW_MAGIC = 0x314D5753;   // "SWM1"
constexpr uint16_t SW_TRANSIT_UNLINKING = 1;   // leaving its chain: its own links still hold
constexpr uint16_t SW_TRANSIT_UNLINKED = 2;    // on no chain
constexpr uint16_t SW_TRANSIT_LINKING = 3;     // joining the chain named in the header
static_assert(offsetof(sw_sts_header, sts_state) == 8);
static_assert(offsetof(sw_sts_header, sts_running) == 10);
static_assert(offsetof(sw_sts_header, sts_max) == 16);
static_assert(offsetof(sw_sts_header, completed) == 84);
static_assert(sizeof(sw_sts_header) == 128);

struct sw_conn_queue {
    uint16_t in_use;            // 1 when the slot holds a connection
    uint16_t retries;           // times marked for retry
    char name[16];              // connection name, zero-padded
    uint32_t owner_pid;         // the process that set ACTIVE
    uint16_t state;             // SW_QS_..., recomputed by sw_state_change
    uint16_t flags;             // SW_Q_...
    uint16_t current_work;      // the request being sent, SW_NONE for none
    uint16_t reserved1;
    sw_chain_head chain[3];     // MAX, HIGH, LOW
    uint32_t owner_start;       // when that process started (ticks after boot), 0 unknown
    uint8_t reserved2[4];
};
static_assert(offsetof(sw_conn_queue, name) == 4);
static_assert(offsetof(sw_conn_queue, state) == 24);
static_assert(offsetof(sw_conn_queue, flags) == 26);
static_assert(offsetof(sw_conn_queue, current_work) == 28);
static_assert(offsetof(sw_conn_queue, chain) == 32);
static_assert(sizeof(sw_conn_queue) == 64);

// An execution window: seconds since 1970, 0 for an open end.
struct sw_exec_window {
    uint32_t start;
    uint32_t end;
    uint8_t reserved[20];
};
static_assert(sizeof(sw_exec_window) == 28);

struct sw_work_entry {
    uint16_t next;              // in its chain (or the free list)
    uint16_t prev;
    uint16_t chain;             // SW_CHAIN_...
    uint16_t queue;             // index of its connection queue
    char conn_name[16];         // kept for the completed chain
    uint32_t scheduled;         // seconds since 1970 when it was scheduled
    uint8_t reserved1[28];
    sw_exec_window window;
    uint16_t recptr;            // element id of the request record in ZELSHSCH
    uint16_t flags;             // SW_E_...
    uint32_t completed;         // seconds since 1970 when it reached the completed chain
    uint8_t reserved2[4];
};
static_assert(offsetof(sw_work_entry, window) == 56);
static_assert(offsetof(sw_work_entry, recptr) == 84);
static_assert(offsetof(sw_work_entry, flags) == 86);
static_assert(sizeof(sw_work_entry) == 96);

// The caller's handle on the library: zero-filled before sw_open.
struct sw_context {
    uint16_t cursor;            // next queue index sw_what_q_next looks at in this pass
    uint16_t reserved0;
    int32_t lock_fd;            // lock file descriptor + 1 (0: not open)
    sw_sts_header* header;      // set by sw_open
    uint16_t lock_held;         // 1 while the caller holds the lock
    uint16_t reserved1;
};
static_assert(offsetof(sw_context, header) == 8);   // then the lock-held word, as the callers know it

// A connection as sw_what_q_next names it.
struct sw_conn_id {
    char name[16];
    uint16_t index;             // queue index, SW_NONE for none
    uint8_t reserved[2];
};
static_assert(sizeof(sw_conn_id) == 20);

[[nodiscard]] uint16_t sw_open(void* ws, sw_context* context);
// Takes the lock. When its last holder died holding it, whatever that holder
// left halfway is finished first: an entry it was moving between chains
// reaches a chain (a finished one, flagged sent or completed, the completed
// chain), finished entries still on a priority chain join the completed
// chain, and a queue's current work id that no longer names an entry of the
// queue's chains is cleared.
[[nodiscard]] uint16_t sw_lock(void* ws, sw_context* context);
[[nodiscard]] uint16_t sw_unlock(void* ws, sw_context* context);
// Gives back what sw_open took (the lock too, if still held); the context is
// zero-filled again, ready for another sw_open.
void sw_close(void* ws, sw_context* context);

// The next connection to serve. Each pass over the queues offers every
// connection (not served by a live task) at most once and then reports
// SW_NO_MORE, so a caller's loop over connections always ends; the next call
// after SW_NO_MORE starts a new pass.
[[nodiscard]] uint16_t sw_what_q_next(void* ws, sw_context* context, sw_conn_id* id);
[[nodiscard]] sw_conn_queue* sw_get_q_ptr(void* ws, sw_context* context, const sw_conn_id* id);
[[nodiscard]] uint16_t sw_state_change(void* ws, sw_context* context, const sw_conn_id* id);
[[nodiscard]] uint16_t sw_retry_q(void* ws, sw_context* context, const sw_conn_id* id);
[[nodiscard]] uint32_t* sw_get_sts_timer(void* ws, sw_context* context);

// The first entry of the MAX, HIGH, LOW chains whose window has opened
// (expired ones included), or SW_NONE. The entry stays on its chain.
[[nodiscard]] uint16_t sw_geth_q(void* ws, sw_context* context, const sw_conn_id* id);
[[nodiscard]] uint16_t sw_in_exec_wnd(void* ws, const sw_exec_window* window, int zero);
[[nodiscard]] uint16_t sw_get_head(void* ws, sw_context* context, const sw_chain_head* chain);
[[nodiscard]] uint16_t sw_get_next(void* ws, sw_context* context, const sw_chain_head* chain, uint16_t work_id);
[[nodiscard]] sw_work_entry* sw_get_ptr(void* ws, sw_context* context, int zero, uint16_t work_id);
[[nodiscard]] uint16_t sw_unlnk_q_entry(void* ws, sw_context* context, uint16_t work_id);
[[nodiscard]] uint16_t sw_add_to_tail(void* ws, sw_context* context, sw_chain_head* chain, uint16_t work_id);
