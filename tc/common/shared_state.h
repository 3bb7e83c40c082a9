// The shared state of a node's transmission tasks: the four named segments,
// the records mirrored to secure queues, their names and the code sets stored
// in them.
//
// Every process maps the segments at its own address, so all links are entry
// indexes (-1 none), never pointers. All integers are little-endian; the
// static_asserts pin every offset and size, because the segments are shared
// with the node's other programs byte for byte. Bytes marked reserved are
// never read or written by the transmission tasks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "the shared records are little-endian and mapped as they are");

// ---------------------------------------------------------------- sizes

constexpr uint16_t TC_MAX_CONNECTIONS = 800;
constexpr uint16_t TC_TOKEN_SLOTS = 16000;
constexpr uint16_t TC_PRIORITY_SLOTS = 18;
constexpr uint16_t TC_LOCK_SLOTS = 10;
constexpr uint16_t TC_DIRECTIONS = 2;
constexpr uint16_t TC_CMU_MAX = 100;          // bytes of one queued control message unit
constexpr uint16_t TC_MAX_TASKS = 100;        // send and receive totals stay below this

// ---------------------------------------------------------------- names

constexpr const char TC_CONTROL_SEGMENT[] = "MOXNGCTL";
constexpr const char TC_TXLIST_SEGMENT[] = "MOXTCTXS";
constexpr const char TC_MUID_SEGMENT[] = "MOXTCMUS";
constexpr const char TC_CMUQ_SEGMENT[] = "MOXTCCQS";

constexpr const char TC_SSS_SEMA[] = "MOXNGSSS";   // task totals, hold block, token slots, local names
constexpr const char TC_SND_SEMA[] = "MOXNGSND";   // send direction's tables
constexpr const char TC_RCV_SEMA[] = "MOXNGRCV";   // receive direction's tables
constexpr const char TC_FRS_SEMA[] = "MOXNGFRS";   // the three pool headers and free chains
// The table semaphore of each direction, indexed by TC_DIRECTION.
constexpr const char* const TC_TABLE_SEMA[TC_DIRECTIONS] = {TC_SND_SEMA, TC_RCV_SEMA};

// Secure queues with the element size and mode that co_open_secq is given.
struct tc_secq_def {
    const char* name;
    uint16_t element_size;
    const char* mode;
};
constexpr uint16_t TC_SECQ_COUNT = 100;    // the count argument of co_open_secq
constexpr tc_secq_def TC_MUI_QUEUE = {"ZELTCMUI", 128, "DX"};   // tc_muid_record, tc_registry_record
constexpr tc_secq_def TC_SEQ_QUEUE = {"ZELNGSEQ", 512, "DX"};   // ds_control_block: the secure list
constexpr tc_secq_def TC_HLD_QUEUE = {"ZELTCHLD", 64, "DX"};    // tc_hold_record
constexpr tc_secq_def TC_RTQ_QUEUE = {"ZELNGRTQ", 32, "F "};    // ds_routing_notice
// In the order a task opens them at start-up.
constexpr tc_secq_def TC_SECURE_QUEUES[4] = {TC_MUI_QUEUE, TC_SEQ_QUEUE, TC_HLD_QUEUE, TC_RTQ_QUEUE};

// Token slot n stands for the token queue named with "%s%3.3d" from this
// prefix and n: ZELTC000 ... ZELTC999, ZELTC1000 ... ZELTC15999.
constexpr const char TC_TOKEN_PREFIX[] = "ZELTC";

// ---------------------------------------------------------------- code sets

enum class TC_DIRECTION : uint16_t { SEND = 0, RECEIVE = 1 };

enum class START_MODE : uint16_t { ROUTER = 1, LISTENER = 2 };

enum class CONN_TYPE : uint8_t { LU62 = 1, TCPIP = 2 };

enum class TC_EXIT_FLAG : int16_t { RUN = 0, QUIESCE = 1, STOP_NOW = 2 };

// Ordered by severity: new distributions only at NONE, nothing at all from
// PROTOCOL_TROUBLE on.
enum class TC_HOLD_TYPE : uint16_t { NONE = 0, NO_NEW_WORK = 1, PROTOCOL_TROUBLE = 2, MOST_SEVERE = 3 };

enum class TX_READY_STATE : uint16_t { NOT_READY = 0, NEW = 1, RESUME = 2, RESEND = 3 };

enum class MUID_STATE : uint16_t {
    INVALID = 0,
    NOT_ASSIGNED = 1,   // "NOT ASSIGNED/RECEIVED"
    IN_TRANSIT = 2,
    SUSPENDED = 3,
    PURGED = 4,
    TRANSFER_PENDING = 5,
    TERMINATION_PENDING = 6,
    RETRY_PENDING = 7,
    CQMU_PENDING = 8,
    COMPLETED = 9,
    TERMINATED = 10,
};
constexpr uint16_t MUID_STATE_COUNT = 11;
// The names that the logs insert, indexed by the state.
constexpr const char* const MUID_STATE_NAMES[MUID_STATE_COUNT] = {
    "INVALID STATE",    "NOT ASSIGNED/RECEIVED", "IN TRANSIT",          "SUSPENDED",
    "PURGED",           "TRANSFER PENDING",      "TERMINATION PENDING", "RETRY PENDING",
    "CQMU PENDING",     "COMPLETED",             "TERMINATED",
};
// A value read from shared memory may be anything: out of range is invalid.
[[nodiscard]] inline const char* muid_state_name(uint16_t state) {
    return state < MUID_STATE_COUNT ? MUID_STATE_NAMES[state] : MUID_STATE_NAMES[0];
}

// REGISTRY_FLAGS bits.
constexpr uint16_t REG_NOT_INITIALISED = 0x1;   // never reset; set by the node's creator
constexpr uint16_t REG_RESYNCH_NEEDED = 0x2;    // reset without a new next MU_ID
constexpr uint16_t REG_RESYNCH_CLAIMED = 0x4;   // a send task resynchronises

enum class MU_DISPOSITION : uint16_t { NONE = 0, ROUTED = 1, PURGED = 2, DISCARDED = 3, REPORTED = 4 };

constexpr uint16_t TC_NO_ELEMENT = 0xFFFF;   // element id: record not written yet
constexpr uint16_t TC_NO_CONN = 0xFFFF;      // connection index: task not bound
constexpr int32_t TC_NO_ENTRY = -1;          // end of a list, no entry

// ---------------------------------------------------------------- pools

struct tc_pool_header {
    uint16_t pool_max;
    uint16_t pool_used;
    int32_t free_head;
    int32_t free_tail;
};
static_assert(sizeof(tc_pool_header) == 12);
static_assert(offsetof(tc_pool_header, pool_max) == 0);
static_assert(offsetof(tc_pool_header, pool_used) == 2);
static_assert(offsetof(tc_pool_header, free_head) == 4);
static_assert(offsetof(tc_pool_header, free_tail) == 8);

// ---------------------------------------------------------------- control segment

struct tc_hold_entry {
    uint16_t hold_record_id;   // element id in ZELTCHLD, TC_NO_ELEMENT none
    uint16_t hold_type;        // TC_HOLD_TYPE
    uint32_t hold_time;        // seconds since 1970 the hold was raised
};
static_assert(sizeof(tc_hold_entry) == 8);
static_assert(offsetof(tc_hold_entry, hold_type) == 2);
static_assert(offsetof(tc_hold_entry, hold_time) == 4);

// Copied whole by the hold services; the head is not interpreted.
struct tc_hold_block {
    uint8_t head[8];
    tc_hold_entry entry[TC_MAX_CONNECTIONS];
};
static_assert(sizeof(tc_hold_block) == 6408);
static_assert(offsetof(tc_hold_block, entry) == 8);

// Transport part of a TCP/IP connection.
struct tc_tcpip_part {
    char host[64];
    uint32_t select_timeout;   // seconds
    uint8_t reserved[12];
};
static_assert(sizeof(tc_tcpip_part) == 80);
static_assert(offsetof(tc_tcpip_part, select_timeout) == 64);

// Transport part of an LU 6.2 connection: one block per direction.
struct tc_lu62_block {
    char symbolic_destination[12];   // CPI-C side-information name
    char partner_lu[20];
    char mode_name[8];               // may fill all 8 bytes without a terminator
};
static_assert(sizeof(tc_lu62_block) == 40);
static_assert(offsetof(tc_lu62_block, partner_lu) == 12);
static_assert(offsetof(tc_lu62_block, mode_name) == 32);

union tc_transport_part {
    tc_tcpip_part tcpip;                   // CONN_TYPE TCPIP
    tc_lu62_block lu62[TC_DIRECTIONS];     // CONN_TYPE LU62, indexed by TC_DIRECTION
};
static_assert(sizeof(tc_transport_part) == 80);

// Task and conversation counts of one direction.
struct tc_conn_counts {
    uint16_t tasks;
    uint16_t conversations;
};
static_assert(sizeof(tc_conn_counts) == 4);

struct tc_connection_entry {
    char name[16];                        // zero-padded; compared over all 16 bytes
    char partner_rgn[8];
    char partner_ren[8];
    uint8_t reserved_32[4];
    uint16_t retry_limit;
    uint8_t reserved_38[12];
    uint16_t crmu_limit;                  // completion reports per reset request (receive side)
    uint8_t reserved_52[8];
    tc_conn_counts counts[TC_DIRECTIONS];        // indexed by TC_DIRECTION
    uint32_t failed_alloc_time[TC_DIRECTIONS];   // seconds since 1970, by TC_DIRECTION
    uint8_t conn_type;                    // CONN_TYPE
    uint8_t reserved_77[3];
    tc_transport_part transport;
};
static_assert(std::is_standard_layout_v<tc_connection_entry>);
static_assert(sizeof(tc_connection_entry) == 160);
static_assert(offsetof(tc_connection_entry, name) == 0);
static_assert(offsetof(tc_connection_entry, partner_rgn) == 16);
static_assert(offsetof(tc_connection_entry, partner_ren) == 24);
static_assert(offsetof(tc_connection_entry, retry_limit) == 36);
static_assert(offsetof(tc_connection_entry, crmu_limit) == 50);
static_assert(offsetof(tc_connection_entry, counts) == 60);                       // send tasks
static_assert(offsetof(tc_connection_entry, counts) + sizeof(tc_conn_counts) == 64);  // receive tasks
static_assert(offsetof(tc_conn_counts, conversations) == 2);                      // +62, +66
static_assert(offsetof(tc_connection_entry, failed_alloc_time) == 68);
static_assert(offsetof(tc_connection_entry, conn_type) == 76);
static_assert(offsetof(tc_connection_entry, transport) == 80);
static_assert(offsetof(tc_connection_entry, transport) + offsetof(tc_tcpip_part, host) == 80);
static_assert(offsetof(tc_connection_entry, transport) + offsetof(tc_tcpip_part, select_timeout) == 144);
static_assert(offsetof(tc_connection_entry, transport) + sizeof(tc_lu62_block) == 120);   // receive block

struct tc_token_slot {
    uint16_t in_use;   // 1 claimed, 0 free
    uint16_t conn;     // connection of the claiming task, TC_NO_CONN unbound
};
static_assert(sizeof(tc_token_slot) == 4);
static_assert(offsetof(tc_token_slot, conn) == 2);

struct tc_control_segment {
    uint8_t reserved_0[52];
    int16_t tc_exit_flag;                 // TC_EXIT_FLAG; polled: use the accessors below
    uint8_t reserved_54[2];
    uint16_t ready;                       // polled
    uint16_t shutdown_flag;               // polled
    char local_rgn[8];
    char local_ren[8];
    tc_hold_block hold;
    uint8_t reserved_6484[4];
    uint32_t select_timeout;              // seconds, while no connection is bound
    uint16_t task_total[TC_DIRECTIONS];   // running tasks of the node, by TC_DIRECTION
    uint16_t conn_count;
    uint8_t reserved_6498[2];
    tc_connection_entry conn[TC_MAX_CONNECTIONS];
    tc_token_slot token[TC_TOKEN_SLOTS];
};
static_assert(std::is_standard_layout_v<tc_control_segment>);
static_assert(offsetof(tc_control_segment, tc_exit_flag) == 52);
static_assert(offsetof(tc_control_segment, ready) == 56);
static_assert(offsetof(tc_control_segment, shutdown_flag) == 58);
static_assert(offsetof(tc_control_segment, local_rgn) == 60);
static_assert(offsetof(tc_control_segment, local_ren) == 68);
static_assert(offsetof(tc_control_segment, hold) == 76);
static_assert(offsetof(tc_control_segment, hold) + offsetof(tc_hold_block, entry) == 84);
static_assert(offsetof(tc_control_segment, select_timeout) == 6488);
static_assert(offsetof(tc_control_segment, task_total) == 6492);
static_assert(offsetof(tc_control_segment, conn_count) == 6496);
static_assert(offsetof(tc_control_segment, conn) == 6500);
static_assert(offsetof(tc_control_segment, token) == 134500);
static_assert(sizeof(tc_control_segment) == 198500);

// Flags that tasks poll without a semaphore: always read and written whole
// and atomically.
[[nodiscard]] inline int16_t tc_get_exit_flag(const tc_control_segment* ctl) {
    return __atomic_load_n(&ctl->tc_exit_flag, __ATOMIC_SEQ_CST);
}
inline void tc_set_exit_flag(tc_control_segment* ctl, int16_t value) {
    __atomic_store_n(&ctl->tc_exit_flag, value, __ATOMIC_SEQ_CST);
}
[[nodiscard]] inline uint16_t tc_get_ready(const tc_control_segment* ctl) {
    return __atomic_load_n(&ctl->ready, __ATOMIC_SEQ_CST);
}
inline void tc_set_ready(tc_control_segment* ctl, uint16_t value) {
    __atomic_store_n(&ctl->ready, value, __ATOMIC_SEQ_CST);
}
[[nodiscard]] inline uint16_t tc_get_shutdown(const tc_control_segment* ctl) {
    return __atomic_load_n(&ctl->shutdown_flag, __ATOMIC_SEQ_CST);
}
inline void tc_set_shutdown(tc_control_segment* ctl, uint16_t value) {
    __atomic_store_n(&ctl->shutdown_flag, value, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------- transmission lists

struct tc_tx_prty_queue {
    int32_t first;
    int32_t last;
    uint16_t count;
    uint16_t ready_count;   // entries whose TX_READY_STATE is not 0
};
static_assert(sizeof(tc_tx_prty_queue) == 12);
static_assert(offsetof(tc_tx_prty_queue, last) == 4);
static_assert(offsetof(tc_tx_prty_queue, count) == 8);
static_assert(offsetof(tc_tx_prty_queue, ready_count) == 10);

struct tc_tx_conn_lists {
    tc_tx_prty_queue prty[TC_PRIORITY_SLOTS];
    int32_t timer_head;
    int32_t timer_tail;
};
static_assert(sizeof(tc_tx_conn_lists) == 224);
static_assert(offsetof(tc_tx_conn_lists, timer_head) == 216);
static_assert(offsetof(tc_tx_conn_lists, timer_tail) == 220);

struct tc_tx_entry {
    uint16_t in_use;
    uint8_t reserved_2[2];
    int32_t next_free;
    uint16_t taken;          // 1 while a send task has taken the entry
    uint8_t reserved_10[2];
    int32_t next;
    int32_t prev;
    uint16_t conn;
    uint16_t prty_slot;
    uint16_t sl_entry_id;
    uint16_t ready_state;    // TX_READY_STATE
    uint16_t attempts;
    uint8_t reserved_30[2];
    uint32_t timer_start;    // seconds since 1970, 0 no timer
    int32_t timer_next;
    int32_t timer_prev;
    int32_t muid_index;
};
static_assert(sizeof(tc_tx_entry) == 48);
static_assert(offsetof(tc_tx_entry, next_free) == 4);
static_assert(offsetof(tc_tx_entry, taken) == 8);
static_assert(offsetof(tc_tx_entry, next) == 12);
static_assert(offsetof(tc_tx_entry, prev) == 16);
static_assert(offsetof(tc_tx_entry, conn) == 20);
static_assert(offsetof(tc_tx_entry, prty_slot) == 22);
static_assert(offsetof(tc_tx_entry, sl_entry_id) == 24);
static_assert(offsetof(tc_tx_entry, ready_state) == 26);
static_assert(offsetof(tc_tx_entry, attempts) == 28);
static_assert(offsetof(tc_tx_entry, timer_start) == 32);
static_assert(offsetof(tc_tx_entry, timer_next) == 36);
static_assert(offsetof(tc_tx_entry, timer_prev) == 40);
static_assert(offsetof(tc_tx_entry, muid_index) == 44);

// The fixed head of the segment; pool.pool_max tc_tx_entry follow it.
struct tc_txlist_segment {
    tc_tx_conn_lists conn[TC_MAX_CONNECTIONS];
    tc_pool_header pool;
};
static_assert(std::is_standard_layout_v<tc_txlist_segment>);
static_assert(offsetof(tc_txlist_segment, pool) == 179200);
constexpr uint32_t TC_TXLIST_ENTRIES_OFFSET = sizeof(tc_txlist_segment);
static_assert(TC_TXLIST_ENTRIES_OFFSET == 179212);
static_assert(TC_TXLIST_ENTRIES_OFFSET % alignof(tc_tx_entry) == 0);

// ---------------------------------------------------------------- MU_ID registry

struct tc_muid_lock_table {
    int32_t slot[TC_MAX_CONNECTIONS][TC_DIRECTIONS][TC_LOCK_SLOTS];   // locked MU_IDs, 0 free
};
static_assert(sizeof(tc_muid_lock_table) == 64000);

// Beside the lock table the node keeps, slot for slot, who locked each
// MU_ID. The lock table itself cannot say who holds a MU_ID; this lets a
// task see that the holder has ended (it never unlocks) and take the lock
// over, instead of waiting for ever. A holder is named by a token for which
// it holds a kernel file lock as long as it lives (moxtucmn_lockown.h); the
// pid is only for messages, since a pid outlives its process as a zombie
// and is handed out again.
constexpr const char TC_LOCK_OWNER_SEGMENT[] = "MOXTCMLO";
struct tc_lock_owner {
    int32_t pid;
    uint32_t reserved;
    uint64_t token;   // 0: no owner
};
static_assert(sizeof(tc_lock_owner) == 16);

// A row of ten slots and their owners is changed by writing its new
// contents here first, then setting `pending`, then copying them in: a task
// killed at any store leaves either the old row or a pending copy that the
// next holder of the table semaphore finishes, never a slot without its
// owner or a row half shifted.
struct tc_lock_journal {
    uint32_t pending;
    int32_t slot[TC_LOCK_SLOTS];
    uint32_t reserved;
    tc_lock_owner owner[TC_LOCK_SLOTS];
};
static_assert(sizeof(tc_lock_journal) == 208);

struct tc_muid_lock_owners {
    tc_lock_owner owner[TC_MAX_CONNECTIONS][TC_DIRECTIONS][TC_LOCK_SLOTS];
    tc_lock_journal journal[TC_MAX_CONNECTIONS][TC_DIRECTIONS];
};
static_assert(sizeof(tc_muid_lock_owners) == 588800);

struct tc_muid_registry {
    uint16_t registry_record_id;   // element id of its tc_registry_record, TC_NO_ELEMENT none
    uint16_t registry_flags;       // REG_* bits
    uint8_t resynch_stamp[20];     // nine i16 date-time fields and two bytes
    int32_t next_mu_id;
    int32_t first;                 // list in ascending MU_ID order
    int32_t last;
    int32_t timer_head;
    int32_t timer_tail;
};
static_assert(sizeof(tc_muid_registry) == 44);
static_assert(offsetof(tc_muid_registry, registry_flags) == 2);
static_assert(offsetof(tc_muid_registry, resynch_stamp) == 4);
static_assert(offsetof(tc_muid_registry, next_mu_id) == 24);
static_assert(offsetof(tc_muid_registry, first) == 28);
static_assert(offsetof(tc_muid_registry, last) == 32);
static_assert(offsetof(tc_muid_registry, timer_head) == 36);
static_assert(offsetof(tc_muid_registry, timer_tail) == 40);

struct tc_muid_entry {
    uint16_t in_use;
    uint8_t reserved_2[2];
    int32_t next_free;
    uint16_t record_id;        // element id of its tc_muid_record, TC_NO_ELEMENT not written
    uint8_t reserved_10[2];
    int32_t next;
    int32_t prev;
    int32_t mu_id;
    uint16_t state;            // MUID_STATE
    int16_t instance;
    int32_t tx_index;
    uint16_t sl_entry_id;
    uint8_t reserved_34[2];
    uint8_t sl_entry_key[8];
    uint32_t timer_start;
    int32_t timer_next;
    int32_t timer_prev;
    int32_t cmuq_index;
    uint32_t sense_code;
    uint16_t conv_failed;
    uint16_t disposition;      // MU_DISPOSITION
};
static_assert(sizeof(tc_muid_entry) == 68);
static_assert(offsetof(tc_muid_entry, next_free) == 4);
static_assert(offsetof(tc_muid_entry, record_id) == 8);
static_assert(offsetof(tc_muid_entry, next) == 12);
static_assert(offsetof(tc_muid_entry, prev) == 16);
static_assert(offsetof(tc_muid_entry, mu_id) == 20);
static_assert(offsetof(tc_muid_entry, state) == 24);
static_assert(offsetof(tc_muid_entry, instance) == 26);
static_assert(offsetof(tc_muid_entry, tx_index) == 28);
static_assert(offsetof(tc_muid_entry, sl_entry_id) == 32);
static_assert(offsetof(tc_muid_entry, sl_entry_key) == 36);
static_assert(offsetof(tc_muid_entry, timer_start) == 44);
static_assert(offsetof(tc_muid_entry, timer_next) == 48);
static_assert(offsetof(tc_muid_entry, timer_prev) == 52);
static_assert(offsetof(tc_muid_entry, cmuq_index) == 56);
static_assert(offsetof(tc_muid_entry, sense_code) == 60);
static_assert(offsetof(tc_muid_entry, conv_failed) == 64);
static_assert(offsetof(tc_muid_entry, disposition) == 66);

// The fixed head of the segment; pool.pool_max tc_muid_entry follow it.
struct tc_muid_segment {
    tc_muid_lock_table lock_table;
    tc_muid_registry registry[TC_MAX_CONNECTIONS][TC_DIRECTIONS];
    tc_pool_header pool;
};
static_assert(std::is_standard_layout_v<tc_muid_segment>);
static_assert(offsetof(tc_muid_segment, registry) == 64000);
static_assert(offsetof(tc_muid_segment, pool) == 134400);
constexpr uint32_t TC_MUID_ENTRIES_OFFSET = sizeof(tc_muid_segment);
static_assert(TC_MUID_ENTRIES_OFFSET == 134412);
static_assert(TC_MUID_ENTRIES_OFFSET % alignof(tc_muid_entry) == 0);

// ---------------------------------------------------------------- control-message-unit queues

struct tc_cmuq_head {
    int32_t first;
    int32_t last;
    uint16_t count;
    uint16_t unread;
};
static_assert(sizeof(tc_cmuq_head) == 12);
static_assert(offsetof(tc_cmuq_head, last) == 4);
static_assert(offsetof(tc_cmuq_head, count) == 8);
static_assert(offsetof(tc_cmuq_head, unread) == 10);

struct tc_cmuq_entry {
    uint16_t in_use;
    uint8_t reserved_2[2];
    int32_t next_free;
    uint16_t read;            // 1 taken for sending, 0 unread
    uint8_t reserved_10[2];
    int32_t next;
    int32_t prev;
    uint16_t length;          // at most TC_CMU_MAX
    uint8_t reserved_22[2];
    int32_t muid_index;
    uint8_t cmu[TC_CMU_MAX];  // as it goes on the wire
};
static_assert(sizeof(tc_cmuq_entry) == 128);
static_assert(offsetof(tc_cmuq_entry, next_free) == 4);
static_assert(offsetof(tc_cmuq_entry, read) == 8);
static_assert(offsetof(tc_cmuq_entry, next) == 12);
static_assert(offsetof(tc_cmuq_entry, prev) == 16);
static_assert(offsetof(tc_cmuq_entry, length) == 20);
static_assert(offsetof(tc_cmuq_entry, muid_index) == 24);
static_assert(offsetof(tc_cmuq_entry, cmu) == 28);

// The fixed head of the segment; pool.pool_max tc_cmuq_entry follow it.
struct tc_cmuq_segment {
    tc_cmuq_head head[TC_MAX_CONNECTIONS][TC_DIRECTIONS];
    tc_pool_header pool;
};
static_assert(std::is_standard_layout_v<tc_cmuq_segment>);
static_assert(offsetof(tc_cmuq_segment, pool) == 19200);
constexpr uint32_t TC_CMUQ_ENTRIES_OFFSET = sizeof(tc_cmuq_segment);
static_assert(TC_CMUQ_ENTRIES_OFFSET == 19212);
static_assert(TC_CMUQ_ENTRIES_OFFSET % alignof(tc_cmuq_entry) == 0);

// ---------------------------------------------------------------- segment sizes

[[nodiscard]] constexpr uint32_t tc_control_segment_size() { return sizeof(tc_control_segment); }
[[nodiscard]] constexpr uint32_t tc_txlist_segment_size(uint16_t pool_max) {
    return TC_TXLIST_ENTRIES_OFFSET + uint32_t{pool_max} * sizeof(tc_tx_entry);
}
[[nodiscard]] constexpr uint32_t tc_muid_segment_size(uint16_t pool_max) {
    return TC_MUID_ENTRIES_OFFSET + uint32_t{pool_max} * sizeof(tc_muid_entry);
}
[[nodiscard]] constexpr uint32_t tc_cmuq_segment_size(uint16_t pool_max) {
    return TC_CMUQ_ENTRIES_OFFSET + uint32_t{pool_max} * sizeof(tc_cmuq_entry);
}
static_assert(tc_txlist_segment_size(65535) == 179212 + 65535u * 48);

// Entry i of each pool. The caller has checked i against the pool's
// pool_max (links come from shared memory and may be damaged).
[[nodiscard]] inline tc_tx_entry* tc_tx_entry_at(tc_txlist_segment* seg, int32_t i) {
    return reinterpret_cast<tc_tx_entry*>(reinterpret_cast<uint8_t*>(seg) + TC_TXLIST_ENTRIES_OFFSET) + i;
}
[[nodiscard]] inline const tc_tx_entry* tc_tx_entry_at(const tc_txlist_segment* seg, int32_t i) {
    return reinterpret_cast<const tc_tx_entry*>(reinterpret_cast<const uint8_t*>(seg) + TC_TXLIST_ENTRIES_OFFSET) + i;
}
[[nodiscard]] inline tc_muid_entry* tc_muid_entry_at(tc_muid_segment* seg, int32_t i) {
    return reinterpret_cast<tc_muid_entry*>(reinterpret_cast<uint8_t*>(seg) + TC_MUID_ENTRIES_OFFSET) + i;
}
[[nodiscard]] inline const tc_muid_entry* tc_muid_entry_at(const tc_muid_segment* seg, int32_t i) {
    return reinterpret_cast<const tc_muid_entry*>(reinterpret_cast<const uint8_t*>(seg) + TC_MUID_ENTRIES_OFFSET) + i;
}
[[nodiscard]] inline tc_cmuq_entry* tc_cmuq_entry_at(tc_cmuq_segment* seg, int32_t i) {
    return reinterpret_cast<tc_cmuq_entry*>(reinterpret_cast<uint8_t*>(seg) + TC_CMUQ_ENTRIES_OFFSET) + i;
}
[[nodiscard]] inline const tc_cmuq_entry* tc_cmuq_entry_at(const tc_cmuq_segment* seg, int32_t i) {
    return reinterpret_cast<const tc_cmuq_entry*>(reinterpret_cast<const uint8_t*>(seg) + TC_CMUQ_ENTRIES_OFFSET) + i;
}

// ---------------------------------------------------------------- ZELTCMUI records

// One per tc_muid_entry; the system writes these and never reads them back.
struct tc_muid_record {
    char conn_name[16];
    uint16_t direction;
    uint8_t zero_18[2];
    int32_t mu_id;             // never 0
    uint16_t state;            // MUID_STATE
    int16_t instance;
    uint16_t sl_entry_id;
    uint8_t zero_30[2];
    uint8_t sl_entry_key[8];
    uint32_t sense_code;
    uint16_t conv_failed;
    uint16_t disposition;      // MU_DISPOSITION
    uint8_t zero_48[4];
};
static_assert(sizeof(tc_muid_record) == 52);
static_assert(offsetof(tc_muid_record, direction) == 16);
static_assert(offsetof(tc_muid_record, mu_id) == 20);
static_assert(offsetof(tc_muid_record, state) == 24);
static_assert(offsetof(tc_muid_record, instance) == 26);
static_assert(offsetof(tc_muid_record, sl_entry_id) == 28);
static_assert(offsetof(tc_muid_record, sl_entry_key) == 32);
static_assert(offsetof(tc_muid_record, sense_code) == 40);
static_assert(offsetof(tc_muid_record, conv_failed) == 44);
static_assert(offsetof(tc_muid_record, disposition) == 46);
static_assert(offsetof(tc_muid_record, zero_48) == 48);

// One per tc_muid_registry; MU_ID 0 at +20 tells it from a tc_muid_record.
struct tc_registry_record {
    char conn_name[16];
    uint16_t direction;
    uint8_t zero_18[2];
    int32_t mu_id_zero;
    uint8_t resynch_stamp[20];
    uint16_t resynch_needed;   // 1 when registry_flags holds REG_RESYNCH_NEEDED
    uint16_t zero_46;
    int32_t next_mu_id;
};
static_assert(sizeof(tc_registry_record) == 52);
static_assert(offsetof(tc_registry_record, direction) == 16);
static_assert(offsetof(tc_registry_record, mu_id_zero) == 20);
static_assert(offsetof(tc_registry_record, resynch_stamp) == 24);
static_assert(offsetof(tc_registry_record, resynch_needed) == 44);
static_assert(offsetof(tc_registry_record, zero_46) == 46);
static_assert(offsetof(tc_registry_record, next_mu_id) == 48);
