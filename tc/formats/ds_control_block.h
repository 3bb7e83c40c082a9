// The secure-list entry of one distribution or distribution report
// (ds_control_block, an element of ZELNGSEQ) and the routing notice that hands
// an entry to routing (ds_routing_notice, an element of ZELNGRTQ).
//
// Both are stored records shared byte for byte with the node's other
// services, so every offset is pinned by a static_assert. Integers are
// little-endian; names are 8 bytes in the local code set, zero-padded; agent
// and server names are kept as received. Bytes no writer sets are reserved.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>

#include "zel_cursor.h"
#include "zelfs.h"

static_assert(std::endian::native == std::endian::little,
              "the secure-list records are little-endian and used as they are");

// ---------------------------------------------------------------- sizes

constexpr uint32_t DS_CB_HEADER_SIZE = 944;
constexpr uint32_t DS_CB_VARIABLE_MAX = 32768;
constexpr uint32_t DS_CB_MAX_SIZE = DS_CB_HEADER_SIZE + DS_CB_VARIABLE_MAX;   // largest element
static_assert(DS_CB_MAX_SIZE == 33712);
constexpr uint32_t DS_MAX_DESTINATIONS = 1000;

// ---------------------------------------------------------------- code sets

// DS_TC_HOLD: which transmission agent holds the entry.
enum class DS_TC_HOLD : uint16_t { FREE = 0, RECEIVING = 1, SENDING = 2 };

enum class DS_ENTRY_TYPE : uint16_t { DISTRIBUTION = 1, REPORT = 2 };

// DS_PRESENCE bits: which optional structures the distribution carries.
constexpr uint16_t DS_PRESENT_DIST_FLAGS = 0x1;
constexpr uint16_t DS_PRESENT_SERVER = 0x2;
constexpr uint16_t DS_PRESENT_DEST_AGENT = 0x4;
constexpr uint16_t DS_PRESENT_REPORT_AGENT = 0x8;

// Restart point: the last structure reached and the bytes of it held.
constexpr uint16_t DS_RESTART_NONE = 0;
constexpr uint16_t DS_STRUCT_HEADER = 0x1572;   // MU header up to the destination list
constexpr uint16_t DS_STRUCT_AGENT = 0x1573;    // agent object
constexpr uint16_t DS_STRUCT_SERVER = 0x1574;   // server object
constexpr uint16_t DS_STRUCT_SUFFIX = 0x157F;   // DS suffix: the distribution is complete
constexpr uint32_t DS_BYTES_COMPLETE = 0xFFFFFFFF;

constexpr uint32_t DS_NO_OTHER_OBJECT = 0xFFFFFFFF;
constexpr uint16_t DS_ENTRY_WORD = 1;             // in every entry this system creates
constexpr uint8_t DS_REPORT_ON_TERMINATION = 0x80;   // first byte of dist_flags

// ---------------------------------------------------------------- parts

// A TP name (agent or server) as received.
struct ds_agent_name {
    uint16_t length;    // 1..8
    uint8_t reserved_2[2];
    uint8_t name[8];    // zero-padded after the length
};
static_assert(sizeof(ds_agent_name) == 12 && alignof(ds_agent_name) == 2);
static_assert(offsetof(ds_agent_name, name) == 4);

// A date and time as the message unit carried it, then its offset from UTC
// (both zone fields negative for a "-" zone; zero for UTC or no zone).
struct ds_date_time {
    uint16_t year;        // four digits
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t hundredths;
    int16_t zone_hours;
    int16_t zone_minutes;
};
static_assert(sizeof(ds_date_time) == 18);
static_assert(offsetof(ds_date_time, hundredths) == 12);
static_assert(offsetof(ds_date_time, zone_hours) == 14);
static_assert(offsetof(ds_date_time, zone_minutes) == 16);

// A user or DSU by its four names; DGN and DEN zero for a DSU alone.
struct ds_names {
    char rgn[8];
    char ren[8];
    char dgn[8];
    char den[8];
};
static_assert(sizeof(ds_names) == 32 && alignof(ds_names) == 1);
static_assert(offsetof(ds_names, ren) == 8);
static_assert(offsetof(ds_names, dgn) == 16);
static_assert(offsetof(ds_names, den) == 24);

// A node by its routing group and element names.
struct ds_node_names {
    char rgn[8];
    char ren[8];
};
static_assert(sizeof(ds_node_names) == 16 && alignof(ds_node_names) == 1);
static_assert(offsetof(ds_node_names, ren) == 8);

// One destination of a distribution in the variable part.
struct ds_destination_entry {
    char rgn[8];
    char ren[8];
    char dgn[8];   // zero with den for a destination DSU without a user
    char den[8];
};
static_assert(sizeof(ds_destination_entry) == 32 && alignof(ds_destination_entry) == 1);
static_assert(offsetof(ds_destination_entry, ren) == 8);
static_assert(offsetof(ds_destination_entry, dgn) == 16);
static_assert(offsetof(ds_destination_entry, den) == 24);

// The next destination entry of a variable part; false, the reader where it
// was, when fewer than an entry's bytes remain.
[[nodiscard]] inline bool ds_get_destination(zel::byte_reader& r, ds_destination_entry& d) {
    zel::byte_reader e;
    return r.get_sub(sizeof d, e) && e.copy_bytes(d.rgn, sizeof d.rgn) && e.copy_bytes(d.ren, sizeof d.ren) &&
           e.copy_bytes(d.dgn, sizeof d.dgn) && e.copy_bytes(d.den, sizeof d.den);
}
// Appends a destination entry; false, and the writer failed, when it does
// not fit.
inline bool ds_put_destination(zel::byte_writer& w, const ds_destination_entry& d) {
    return w.room() >= sizeof d && w.put_bytes(d.rgn, sizeof d.rgn) && w.put_bytes(d.ren, sizeof d.ren) &&
           w.put_bytes(d.dgn, sizeof d.dgn) && w.put_bytes(d.den, sizeof d.den);
}

struct ds_service_params {
    uint8_t priority;     // SNA/DS priority byte (X'F0' .. X'08')
    uint8_t protection;
    uint8_t capacity;
    uint8_t security;
};
static_assert(sizeof(ds_service_params) == 4);

struct ds_report_services {
    uint8_t priority;
    uint8_t protection;
    uint8_t security;
};
static_assert(sizeof(ds_report_services) == 3);

// ---------------------------------------------------------------- the control block

// The 944-byte header. The variable part (up to DS_CB_VARIABLE_MAX bytes)
// follows it in the element: for a distribution dest_count destination
// entries, for a report its SNA condition report (X'1532', LL included) of
// report_length bytes.
struct ds_control_block {
    uint16_t entry_word;               // 0x000  DS_ENTRY_WORD
    uint16_t tc_hold;                  // 0x002  DS_TC_HOLD
    uint8_t reserved_004[4];
    uint32_t other_object;             // 0x008  kept by other services; DS_NO_OTHER_OBJECT none
    // The node's services: the connection whose transmission list the entry
    // was queued on, zero-padded (zero: not queued there). Written with the
    // entry before it is added, so that a transmission entry lost with a
    // dying task can be rebuilt from the secure list alone; the transmission
    // tasks neither read nor change it.
    char queued_conn[16];              // 0x00C
    // Zero, as the format reserves them. (The node's count of its own
    // agent's deaths per MU_ID lives in its records: co_local_deaths.)
    uint8_t reserved_01c[28];
    uint16_t local_origin;             // 0x038  non-zero: originated at this node
    uint16_t related_sl_id;            // 0x03A  report: the entry reported on, 0xFFFF none
    uint8_t reserved_03c[4];
    uint8_t related_sl_key[8];         // 0x040
    uint16_t discard_mark;             // 0x048  1 while the objects are given up
    uint8_t reserved_04a[2];
    char arrival_conn[16];             // 0x04C  no terminator when 16 long; zero in a report
    int32_t entry_mu_id;               // 0x05C  MU_ID that carries it, 0 none
    uint16_t muid_record_id;           // 0x060  its tc_muid_record in ZELTCMUI, 0xFFFF none
    uint16_t restart_structure;        // 0x062  DS_RESTART_NONE or DS_STRUCT_*
    uint32_t restart_bytes;            // 0x064  bytes of it held, DS_BYTES_COMPLETE whole
    fs_ufid agent_ufid;                // 0x068  first word -1: none
    fs_ufid server_ufid;               // 0x074
    fs_ufid data_ufid;                 // 0x080
    uint16_t entry_type;               // 0x08C  DS_ENTRY_TYPE
    uint16_t presence;                 // 0x08E  DS_PRESENT_* bits
    int16_t hop_count;                 // 0x090
    uint8_t reserved_092[2];
    ds_service_params service_params;  // 0x094
    ds_names origin_names;             // 0x098
    ds_agent_name origin_agent;        // 0x0B8
    int32_t sequence_number;           // 0x0C4
    ds_date_time origin_time;          // 0x0C8
    uint8_t reserved_0da[2];
    uint16_t agent_correlation_length; // 0x0DC  0..128
    uint8_t reserved_0de[2];
    uint8_t agent_correlation[128];    // 0x0E0
    ds_agent_name dest_agent;          // 0x160
    ds_names report_to_names;          // 0x16C
    ds_agent_name report_agent;        // 0x18C
    uint8_t reserved_198[128];
    uint8_t correlation_data[142];     // 0x218
    uint16_t correlation_data_length;  // 0x2A6
    uint8_t correlator[88];            // 0x2A8  present when correlator[16] is not 0
    uint8_t correlator_extension[16];  // 0x300
    uint8_t dist_flags[3];             // 0x310
    ds_report_services report_services;   // 0x313
    uint8_t reserved_316[2];
    ds_agent_name server_name;         // 0x318
    uint32_t server_byte_count;        // 0x324  0 not given
    uint8_t co_glob[76];               // 0x328  common-services block, opaque
    uint32_t dest_count;               // 0x374  at most DS_MAX_DESTINATIONS
    ds_node_names reporting_names;     // 0x378  node that made a report
    ds_date_time report_time;          // 0x388
    uint8_t reserved_39a[2];
    ds_node_names receiver_names;      // 0x39C  node that reported the error, zero none
    uint16_t report_length;            // 0x3AC  bytes of a report's condition report
    uint8_t reserved_3ae[2];
};
static_assert(std::is_standard_layout_v<ds_control_block>);
static_assert(std::is_trivially_copyable_v<ds_control_block>);
static_assert(sizeof(ds_control_block) == DS_CB_HEADER_SIZE);
static_assert(offsetof(ds_control_block, entry_word) == 0x000);
static_assert(offsetof(ds_control_block, tc_hold) == 0x002);
static_assert(offsetof(ds_control_block, reserved_004) == 0x004);
static_assert(offsetof(ds_control_block, other_object) == 0x008);
static_assert(offsetof(ds_control_block, queued_conn) == 0x00C);
static_assert(offsetof(ds_control_block, reserved_01c) == 0x01C);
static_assert(offsetof(ds_control_block, local_origin) == 0x038);
static_assert(offsetof(ds_control_block, related_sl_id) == 0x03A);
static_assert(offsetof(ds_control_block, reserved_03c) == 0x03C);
static_assert(offsetof(ds_control_block, related_sl_key) == 0x040);
static_assert(offsetof(ds_control_block, discard_mark) == 0x048);
static_assert(offsetof(ds_control_block, reserved_04a) == 0x04A);
static_assert(offsetof(ds_control_block, arrival_conn) == 0x04C);
static_assert(offsetof(ds_control_block, entry_mu_id) == 0x05C);
static_assert(offsetof(ds_control_block, muid_record_id) == 0x060);
static_assert(offsetof(ds_control_block, restart_structure) == 0x062);
static_assert(offsetof(ds_control_block, restart_bytes) == 0x064);
static_assert(offsetof(ds_control_block, agent_ufid) == 0x068);
static_assert(offsetof(ds_control_block, server_ufid) == 0x074);
static_assert(offsetof(ds_control_block, data_ufid) == 0x080);
static_assert(offsetof(ds_control_block, entry_type) == 0x08C);
static_assert(offsetof(ds_control_block, presence) == 0x08E);
static_assert(offsetof(ds_control_block, hop_count) == 0x090);
static_assert(offsetof(ds_control_block, reserved_092) == 0x092);
static_assert(offsetof(ds_control_block, service_params) == 0x094);
static_assert(offsetof(ds_control_block, service_params) + offsetof(ds_service_params, protection) == 0x095);
static_assert(offsetof(ds_control_block, service_params) + offsetof(ds_service_params, capacity) == 0x096);
static_assert(offsetof(ds_control_block, service_params) + offsetof(ds_service_params, security) == 0x097);
static_assert(offsetof(ds_control_block, origin_names) == 0x098);
static_assert(offsetof(ds_control_block, origin_names) + offsetof(ds_names, ren) == 0x0A0);
static_assert(offsetof(ds_control_block, origin_names) + offsetof(ds_names, dgn) == 0x0A8);
static_assert(offsetof(ds_control_block, origin_names) + offsetof(ds_names, den) == 0x0B0);
static_assert(offsetof(ds_control_block, origin_agent) == 0x0B8);
static_assert(offsetof(ds_control_block, sequence_number) == 0x0C4);
static_assert(offsetof(ds_control_block, origin_time) == 0x0C8);
static_assert(offsetof(ds_control_block, reserved_0da) == 0x0DA);
static_assert(offsetof(ds_control_block, agent_correlation_length) == 0x0DC);
static_assert(offsetof(ds_control_block, reserved_0de) == 0x0DE);
static_assert(offsetof(ds_control_block, agent_correlation) == 0x0E0);
static_assert(offsetof(ds_control_block, dest_agent) == 0x160);
static_assert(offsetof(ds_control_block, report_to_names) == 0x16C);
static_assert(offsetof(ds_control_block, report_to_names) + offsetof(ds_names, ren) == 0x174);
static_assert(offsetof(ds_control_block, report_to_names) + offsetof(ds_names, dgn) == 0x17C);
static_assert(offsetof(ds_control_block, report_to_names) + offsetof(ds_names, den) == 0x184);
static_assert(offsetof(ds_control_block, report_agent) == 0x18C);
static_assert(offsetof(ds_control_block, reserved_198) == 0x198);
static_assert(offsetof(ds_control_block, correlation_data) == 0x218);
static_assert(offsetof(ds_control_block, correlation_data_length) == 0x2A6);
static_assert(offsetof(ds_control_block, correlator) == 0x2A8);
static_assert(offsetof(ds_control_block, correlator) + 16 == 0x2B8);   // the presence byte
static_assert(offsetof(ds_control_block, correlator_extension) == 0x300);
static_assert(offsetof(ds_control_block, dist_flags) == 0x310);
static_assert(offsetof(ds_control_block, report_services) == 0x313);
static_assert(offsetof(ds_control_block, report_services) + offsetof(ds_report_services, protection) == 0x314);
static_assert(offsetof(ds_control_block, report_services) + offsetof(ds_report_services, security) == 0x315);
static_assert(offsetof(ds_control_block, reserved_316) == 0x316);
static_assert(offsetof(ds_control_block, server_name) == 0x318);
static_assert(offsetof(ds_control_block, server_byte_count) == 0x324);
static_assert(offsetof(ds_control_block, co_glob) == 0x328);
static_assert(offsetof(ds_control_block, dest_count) == 0x374);
static_assert(offsetof(ds_control_block, reporting_names) == 0x378);
static_assert(offsetof(ds_control_block, reporting_names) + offsetof(ds_node_names, ren) == 0x380);
static_assert(offsetof(ds_control_block, report_time) == 0x388);
static_assert(offsetof(ds_control_block, reserved_39a) == 0x39A);
static_assert(offsetof(ds_control_block, receiver_names) == 0x39C);
static_assert(offsetof(ds_control_block, receiver_names) + offsetof(ds_node_names, ren) == 0x3A4);
static_assert(offsetof(ds_control_block, report_length) == 0x3AC);
static_assert(offsetof(ds_control_block, reserved_3ae) == 0x3AE);

// Stored length of a distribution with `count` destinations.
[[nodiscard]] constexpr uint32_t ds_cb_distribution_size(uint32_t count) {
    return DS_CB_HEADER_SIZE + count * sizeof(ds_destination_entry);
}
static_assert(ds_cb_distribution_size(DS_MAX_DESTINATIONS) == 32944);

// The header of the entry held in a control-block buffer (the workspace's
// sl_entry_buf, DS_CB_MAX_SIZE bytes). The buffer comes from co_malloc, whose
// blocks are aligned for any scalar, and the header is an implicit-lifetime
// type, so viewing the bytes as it is well defined.
[[nodiscard]] inline ds_control_block* ds_cb(uint8_t* buffer) {
    return std::launder(reinterpret_cast<ds_control_block*>(buffer));
}
[[nodiscard]] inline const ds_control_block* ds_cb(const uint8_t* buffer) {
    return std::launder(reinterpret_cast<const ds_control_block*>(buffer));
}
[[nodiscard]] inline bool ds_cb_aligned(const void* buffer) {
    return reinterpret_cast<uintptr_t>(buffer) % alignof(ds_control_block) == 0;
}

// The variable part actually stored in an entry of `entry_length` bytes;
// empty when the entry is no longer than its header. Counts inside the
// header (dest_count, report_length) come from a stored element: their users
// check them against this span before they read.
[[nodiscard]] inline std::span<uint8_t> ds_cb_variable(uint8_t* buffer, uint32_t entry_length) {
    if (entry_length <= DS_CB_HEADER_SIZE) return {};
    uint32_t n = entry_length - DS_CB_HEADER_SIZE;
    return {buffer + DS_CB_HEADER_SIZE, n < DS_CB_VARIABLE_MAX ? n : DS_CB_VARIABLE_MAX};
}
[[nodiscard]] inline std::span<const uint8_t> ds_cb_variable(const uint8_t* buffer, uint32_t entry_length) {
    if (entry_length <= DS_CB_HEADER_SIZE) return {};
    uint32_t n = entry_length - DS_CB_HEADER_SIZE;
    return {buffer + DS_CB_HEADER_SIZE, n < DS_CB_VARIABLE_MAX ? n : DS_CB_VARIABLE_MAX};
}

// ---------------------------------------------------------------- routing notice

// Element of ZELNGRTQ: hands a secure-list entry over to routing.
struct ds_routing_notice {
    uint16_t sl_entry_id;
    uint8_t reserved_2[2];     // written as zero
    uint8_t sl_entry_key[8];
};
static_assert(std::is_standard_layout_v<ds_routing_notice>);
static_assert(sizeof(ds_routing_notice) == 12);
static_assert(offsetof(ds_routing_notice, reserved_2) == 2);
static_assert(offsetof(ds_routing_notice, sl_entry_key) == 4);
