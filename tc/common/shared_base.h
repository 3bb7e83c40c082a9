// The vocabulary of a node's shared state: its sizes, the code sets stored
// in the records, the marks for "none", and the pool header that every pool
// of entries starts with. All integers are little-endian and mapped as they
// are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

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
