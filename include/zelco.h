// zelco: the common-services library as the agents call it.
//
// Every call but co_init_task and co_init_log takes the task workspace first;
// results are 16-bit, 0 for success. The workspace is opaque to the library:
// each program lays its own record out behind the co_task_header that the
// library keeps in front of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zelco_format.h"

// ---------------------------------------------------------------- tasks

// The correlator of the following logs, filled by co_reg_correl from a
// distribution's control block.
struct co_correl_block {
    uint8_t correlator[88];
    uint8_t extension[16];
    uint8_t data[142];
    uint16_t data_length;
    uint16_t valid;          // 1 once co_reg_correl filled the block
};

struct co_task_header {
    int16_t task_rc;                 // the task's return code, the exit code
    volatile uint16_t stop_request;  // non-zero asks the task to stop
    uint8_t async_log;               // set around co_log_async by exit callbacks
    co_correl_block correl;
};

// Exit routine: called once at the end of the process, with reason 0 for an
// ordinary end or the number of the signal that ended it (2 SIGINT, 15
// SIGTERM, others for faults).
using co_exit_routine = uint16_t (*)(void* ws, uint32_t reason);

// A zero-filled workspace of `size` bytes behind a fresh task header.
void* co_init_task(const char* task_name, uint32_t size, int main_task);
[[nodiscard]] co_task_header* co_header(void* ws);
[[nodiscard]] uint16_t coi_term_task(void* ws, int flags);
uint16_t co_reg_version(void* ws, int zero, const char* build_date, const char* build_time);
uint16_t co_reg_exit(void* ws, co_exit_routine routine);
// ws may be null: the frame sets the title before any workspace exists.
uint16_t co_set_title(void* ws, const char* title);
uint16_t co_read_hw_filter(void* ws);

// ---------------------------------------------------------------- logs

// co_log2 flag: the correlator argument is the header's correlator block.
constexpr uint16_t CO_LOG_CORREL = 4;

// Logs before any workspace exists: `text` is the message text itself, with
// %1$s standing for `insert`.
void co_init_log(uint32_t msg, const char* text, const char* insert);

void co_log2_v(void* ws, uint32_t msg, uint16_t flags, const co_correl_block* correl,
               const char* fmt, std::span<const co_arg> args);
template <typename... A>
void co_log2(void* ws, uint32_t msg, int zero, uint16_t flags, const co_correl_block* correl,
             const char* fmt, const A&... args) {
    (void)zero;
    const co_arg a[] = {co_arg(args)..., co_arg()};
    co_log2_v(ws, msg, flags, correl, fmt, std::span<const co_arg>(a, sizeof...(A)));
}

// Puts the message's text, formatted with its inserts, into `buffer`: a
// 19-character time stamp "YYYY-MM-DD hh:mm:ss" followed by the catalogue text.
// The text is always NUL-terminated within the buffer.
[[nodiscard]] uint16_t co_log2_notest_v(void* ws, uint32_t msg, std::span<char> buffer, const char* fmt,
                          std::span<const co_arg> args);
template <typename... A>
[[nodiscard]] uint16_t co_log2_notest(void* ws, uint32_t msg, std::span<char> buffer, int, int,
                        const char* fmt, const A&... args) {
    const co_arg a[] = {co_arg(args)..., co_arg()};
    return co_log2_notest_v(ws, msg, buffer, fmt, std::span<const co_arg>(a, sizeof...(A)));
}

// Logs a message without inserts from an exit routine.
void co_log_async(void* ws, uint32_t msg);

[[nodiscard]] uint16_t co_reg_correl(void* ws, const void* correlator, const void* extension,
                       const void* data, uint16_t data_length, int zero);

// Prepares the common-services block (CO_GLOB_SIZE bytes) that a received
// distribution's control block carries for the node's other services. This
// library keeps nothing of its own there: the block is zero-filled. 0, or 1
// without a block.
constexpr uint32_t CO_GLOB_SIZE = 76;
[[nodiscard]] uint16_t co_init_glob(void* ws, void* block);

// ---------------------------------------------------------------- traces

// Traces are off unless ZEL_TRACE names the area and class, for example
// "29:1-5,39:0" or "all". Lines go to <node>/trace/<task>.<pid>.trc.
[[nodiscard]] uint16_t co_trc_test(void* ws, int trace_class, int area);
void co_trc2_v(void* ws, int trace_class, int area, const char* function, const char* fmt,
               std::span<const co_arg> args);

namespace zelco {
// The switches co_trc_test reads, set from ZEL_TRACE at the first test: bit c
// of classes[a] is class c of area a. Visible here so that the test guarding
// every trace line is a load and a bit test where the line is, not a call:
// the agents pass it hundreds of times per distribution with traces off.
struct trace_switches {
    std::atomic<bool> ready{false};
    uint8_t classes[64] = {};
};
extern trace_switches g_trace;
}  // namespace zelco

// co_trc_test as a bool, inline once the switches are read.
inline bool co_trc_on(int trace_class, int area) {
    if (!zelco::g_trace.ready.load(std::memory_order_acquire)) [[unlikely]]
        return co_trc_test(nullptr, trace_class, area) != 0;
    return static_cast<unsigned>(area) < sizeof zelco::g_trace.classes && static_cast<unsigned>(trace_class) < 8u &&
           ((zelco::g_trace.classes[area] >> trace_class) & 1u) != 0;
}

// The formatting half of co_trc2, kept out of line: only traced lines get here.
template <typename... A>
[[gnu::cold, gnu::noinline]] void co_trc2_out(void* ws, int trace_class, int area, const char* function,
                                              const char* fmt, const A&... args) {
    const co_arg a[] = {co_arg(args)..., co_arg()};
    co_trc2_v(ws, trace_class, area, function, fmt, std::span<const co_arg>(a, sizeof...(A)));
}

template <typename... A>
inline void co_trc2(void* ws, int trace_class, int area, const char* function, const char* fmt,
                    const A&... args) {
    if (co_trc_on(trace_class, area)) [[unlikely]]
        co_trc2_out(ws, trace_class, area, function, fmt, args...);
}

// ---------------------------------------------------------------- memory

void* co_malloc(void* ws, uint32_t size, int zero_fill, const char* tag);
void co_free_int(void* ws, void* block, const char* function);

// ---------------------------------------------------------------- shared state

// The named shared segment, mapped read-write, or null when the node has none.
void* co_shmfind(void* ws, const char* name);
// Size in bytes of a segment that co_shmfind returned (0 for anything else).
[[nodiscard]] uint32_t co_shmsize(void* ws, const void* segment);

using co_sema_handle = uint32_t;
[[nodiscard]] uint16_t co_open_sema4(void* ws, const char* name, co_sema_handle* handle, int, int);
[[nodiscard]] uint16_t co_req_sema4(void* ws, co_sema_handle handle, int);   // waits
[[nodiscard]] uint16_t co_clear_sema4(void* ws, co_sema_handle handle);

// Secure queues: durable, element ids 16-bit (0xFFFF never used), keys 8 bytes.
using co_secq_handle = uint32_t;
constexpr uint32_t CO_SECQ_MAX_ELEMENT = 33712;
constexpr uint32_t CO_SECQ_ID_COUNT = 0x10000;     // room for every element id of a queue
constexpr uint16_t CO_SECQ_NOT_FOUND = 2;     // no element with that id
constexpr uint16_t CO_SECQ_TOO_SMALL = 259;   // buffer shorter than the element
constexpr uint16_t CO_SECQ_BAD_HANDLE = 6;
constexpr uint16_t CO_SECQ_BAD_LENGTH = 7;    // empty or over CO_SECQ_MAX_ELEMENT
constexpr uint16_t CO_SECQ_FULL = 8;          // every element id in use
constexpr uint16_t CO_SECQ_IO_ERROR = 9;
constexpr uint16_t CO_SECQ_NO_QUEUE = 10;     // the node has no such queue
[[nodiscard]] uint16_t co_open_secq(void* ws, const char* name, co_secq_handle* handle, uint16_t count,
                      uint16_t element_size, const char* mode);
[[nodiscard]] uint16_t co_close_secq(void* ws, co_secq_handle handle);
// When a change reaches the disk for good. Each call is one transaction:
// once it returned, the change survives the death of any process, and a
// power cut keeps a prefix of the node's changes. `now` syncs before the
// call returns; `later` leaves it to the process's next co_sync_secq, which
// the engines take before they tell their partner anything; `lazy` to any
// later sync, for a change that a power cut may take back even after the
// partner heard (a state the recovery settles again, a removal it repeats).
enum class co_secq_sync : uint8_t { now, later, lazy };
[[nodiscard]] uint16_t co_add_secq(void* ws, co_secq_handle handle, const void* record, uint32_t length,
                     uint16_t* id, uint8_t key[8], co_secq_sync sync = co_secq_sync::now);
[[nodiscard]] uint16_t co_update_secq(void* ws, co_secq_handle handle, const void* record, uint32_t length,
                        uint16_t id, co_secq_sync sync = co_secq_sync::now);
// length: the buffer's size in, the element's length out.
[[nodiscard]] uint16_t co_getelt_secq(void* ws, co_secq_handle handle, void* buffer, uint32_t* length,
                        uint16_t id, uint8_t key[8]);
[[nodiscard]] uint16_t co_delelt_secq(void* ws, co_secq_handle handle, uint16_t id,
                                      co_secq_sync sync = co_secq_sync::now);
// Makes every change that this process left for later on the queues it has
// open durable now (and every change before it, lazy ones and other
// processes' too): for a task that tells its partner nothing before what it
// recorded is on the disk for good. Nothing is synced when nothing is owed.
// 0 or CO_SECQ_IO_ERROR.
[[nodiscard]] uint16_t co_sync_secq(void* ws);
// The ids of the queue's elements in ascending order: up to `capacity` of
// them into ids, their total number into count (CO_SECQ_TOO_SMALL when it is
// above capacity). For the node's consistency check, which must see every
// element, not only those something names.
[[nodiscard]] uint16_t co_list_secq(void* ws, co_secq_handle handle, uint16_t* ids, uint32_t capacity, uint32_t* count);

// The local deaths of an element's distribution: how many instances of its
// MU_ID ended with this node's own agent's death (killed, or ended by the
// node's stop in the middle of one), and the last of them. Kept in the
// node's records beside the element (keyed by queue and element id, checked
// against the element's key and the MU_ID), never in the element's bytes,
// and dropped with the element by co_delelt_secq.
struct co_local_deaths {
    int32_t mu_id = 0;      // the MU_ID whose instances they are
    uint16_t count = 0;
    uint16_t instance = 0;  // the last instance that ended so
};
// The count kept for element `id` (key `key`) under MU_ID `mu_id`: zeros
// when none is kept for that element and MU_ID. 0 or CO_SECQ_IO_ERROR.
[[nodiscard]] uint16_t co_get_deaths_secq(void* ws, co_secq_handle handle, uint16_t id, const uint8_t key[8],
                                          int32_t mu_id, co_local_deaths* deaths);
// Keeps `deaths` for element `id` (key `key`) in one transaction, durable
// on return; a zero count keeps none. 0, CO_SECQ_NOT_FOUND when no element
// `id` with that key is there, or CO_SECQ_IO_ERROR.
[[nodiscard]] uint16_t co_put_deaths_secq(void* ws, co_secq_handle handle, uint16_t id, const uint8_t key[8],
                                          const co_local_deaths& deaths);
// For a node made before the counts lived beside the elements, which kept
// them in each element's bytes at `at` (u16 count, then u16 instance, little
// endian), the MU_ID they count for at `mu_id_at` (i32): moves every
// non-zero count into the records and zeroes its bytes, all in one durable
// transaction; a node that keeps them beside its elements is not read. 0 or
// CO_SECQ_IO_ERROR.
[[nodiscard]] uint16_t co_move_deaths_secq(void* ws, co_secq_handle handle, uint32_t at, uint32_t mu_id_at);

// The records' generation: advanced once in each log of the records by a
// commit that changes a row and recorded in the node's segments after it, so
// that records older than the segments built on them (a part of their log
// lost) are told apart and never built upon. As the records and as the
// segments keep it; *kept false (and *segments 0) where the segments keep
// none yet. 0, or CO_SECQ_IO_ERROR with the cause noted.
[[nodiscard]] uint16_t co_generation(void* ws, uint64_t* records, uint64_t* segments, bool* kept);
// Makes the segments keep `generation` (once they are built from records
// of that generation, or where they keep none yet). 0 or CO_SECQ_IO_ERROR.
[[nodiscard]] uint16_t co_set_generation(void* ws, uint64_t generation);

// Token queues: 0 when this task opened (and from now on holds) the queue.
[[nodiscard]] uint16_t co_open_token_q(void* ws, const char* name);

// ---------------------------------------------------------------- time

// Time goes through one clock of the library. With ZEL_FAKE_CLOCK set to a
// number of seconds since 1970 the clock starts there and moves only by the
// pauses of co_delay, which then return at once (each one is also noted in
// <node>/log/fake_clock.log), so that tests never wait for real.
uint16_t co_delay(void* ws, uint32_t milliseconds);
// A timer that expires `seconds` from now; co_start_timer(ws, 0) is a time
// stamp of now. co_test_timer gives non-zero once the timer has expired.
[[nodiscard]] uint32_t co_start_timer(void* ws, uint32_t seconds);
[[nodiscard]] uint16_t co_test_timer(void* ws, uint32_t timer);

// The product's signal word `number` (0 to 15); value 2 tells whether the
// product is terminating (3 or 4). The words are set by the product's
// services in <node>/signal/<number> (a decimal value; absent is 0).
[[nodiscard]] uint16_t co_get_signal(void* ws, int number, uint16_t* value);

// ---------------------------------------------------------------- files

using co_file = uint32_t;
// co_open modes: 0 read an existing file; 0x1101 write an existing file;
// 0x1301 create (or truncate) a file for writing.
constexpr uint32_t CO_OPEN_READ = 0;
constexpr uint32_t CO_OPEN_WRITE = 0x1101;
constexpr uint32_t CO_OPEN_CREATE = 0x1301;
// co_open refusals: no such file, no such folder, too many open files,
// access denied.
constexpr uint16_t CO_FILE_NOT_FOUND = 0x2101;
constexpr uint16_t CO_PATH_NOT_FOUND = 0x2103;
constexpr uint16_t CO_FILE_TOO_MANY = 0x2105;
constexpr uint16_t CO_FILE_DENIED = 0x2107;
constexpr uint16_t CO_FILE_IO_ERROR = 0x2110;
constexpr uint16_t CO_FILE_BAD_HANDLE = 0x2111;
[[nodiscard]] uint16_t co_open(void* ws, const char* path, uint32_t mode, co_file* file);
[[nodiscard]] uint16_t co_read(void* ws, co_file file, void* buffer, uint32_t* length);
[[nodiscard]] uint16_t co_write(void* ws, co_file file, const void* buffer, uint32_t count);
[[nodiscard]] uint16_t co_lseek(void* ws, co_file file, int32_t offset, int origin, uint32_t* position);
[[nodiscard]] uint16_t co_close(void* ws, co_file file);
[[nodiscard]] uint16_t co_close_sync(void* ws, co_file file);   // makes the file durable first

// ---------------------------------------------------------------- code sets

constexpr uint16_t CO_CS_LOCAL = 0;        // the local code set (ASCII)
constexpr uint16_t CO_CS_SNADS = 0xF110;   // SNA/DS names: EBCDIC code page 037
// Translates min(source_len, target_len) bytes; never writes past target_len.
[[nodiscard]] uint16_t co_xlate(void* ws, void* target, uint16_t target_cs, uint16_t target_len,
                  const void* source, uint16_t source_cs, uint16_t source_len, int);
// Local multibyte text to wide characters and back (count in characters/bytes
// of the target, which is always terminated).
[[nodiscard]] uint16_t co_mbstowcs(void* ws, wchar_t* target, const char* source, size_t count);
[[nodiscard]] uint16_t co_wcstombs(void* ws, char* target, const wchar_t* source, size_t count);

// ---------------------------------------------------------------- configuration

// The library's configuration area (co_croca(ws, 1)): at offset 1112 the
// object folder (NUL-terminated path), at offset 4304 a u32 number of seconds
// (the STS sender's idle-time base).
constexpr size_t CO_CROCA_SIZE = 4352;
constexpr size_t CO_CROCA_OBJECT_FOLDER = 1112;
constexpr size_t CO_CROCA_IDLE_BASE = 4304;
[[nodiscard]] const uint8_t* co_croca(void* ws, int which);

// ---------------------------------------------------------------- programs

// Programs are started from an argument vector, never through a shell:
// argv[0] is the program's path (no search of PATH) and the vector ends with
// a null. The program gets the caller's environment and current folder, an
// empty signal mask and default signal actions.

// Start codes of co_start_pgm, as Windows gives them: 32 or more means the
// program was started; anything below names why it was not, and is never 0.
constexpr uint32_t CO_START_FILE_NOT_FOUND = 2;
constexpr uint32_t CO_START_PATH_NOT_FOUND = 3;
constexpr uint32_t CO_START_ACCESS_DENIED = 5;    // not executable, or a folder
constexpr uint32_t CO_START_NO_RESOURCES = 8;     // out of memory or processes
constexpr uint32_t CO_START_BAD_FORMAT = 11;      // not a program this system runs
constexpr uint32_t CO_START_FAILED = 31;          // any other reason
constexpr uint32_t CO_START_STARTED = 33;
constexpr uint32_t CO_START_OK_MIN = 32;

// Starts the program detached and hidden: in a session of its own, not a
// child of the caller (so never left to be waited for), with standard input
// and output on /dev/null. Returns once the program runs or could not start.
[[nodiscard]] uint32_t co_start_pgm(void* ws, const char* const* argv);

// Runs the program and returns once it has ended: 0 with *exit_code set to
// its exit code (128 + the signal's number when a signal ended it), or a
// start code below 32 when it could not run. Its standard output and error
// are appended to output_file (created when missing), or left as the
// caller's when output_file is null; its standard input is /dev/null.
[[nodiscard]] uint16_t co_exec_pgm(void* ws, const char* const* argv, uint32_t* exit_code, const char* output_file);
