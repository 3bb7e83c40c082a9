// The receive agent's task workspace: the common prefix of the transmission
// agents, then the receive agent's own fields.
//
// The frame obtains it zero-filled; the start-up sets the fields that do not
// start at zero (pending receive event, idle-detector state, connection,
// direction, the "none" indexes). One received unit at a time passes through
// the per-unit fields (MU type, restart position, header area, scratch
// destination); the preparser and the parser reset them for each unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tc/common/tws.h"
#include "tc/cpic/tr_event.h"
#include "tc/formats/ds_control_block.h"

// RCV_MU_TYPE: the class of the unit being handled.
enum RCV_MU_TYPE : uint16_t {
    RCV_MU_UNKNOWN = 0,
    RCV_MU_DTMU = 1,
    RCV_MU_DCMU = 2,
    RCV_MU_DRMU = 3,
    RCV_MU_CQMU = 4,
    RCV_MU_PRMU = 5,
    RCV_MU_SEMU = 6,
    RCV_MU_RRMU = 7,
};
// The MU type's name as a log insert ("unknown MU" for a value out of range).
[[nodiscard]] const char* tr_mu_type_name(uint16_t mu_type);

constexpr uint32_t TR_HEADER_AREA_SIZE = 16384;
constexpr const char TR_HEADER_AREA_TAG[] = "MOXTRPRS";
constexpr uint32_t TR_PATH_SIZE = 256;
constexpr uint32_t TR_RAW_RESYNCH_SIZE = 16;
constexpr uint32_t TR_CONV_ID_SIZE = 8;

struct tr_fields {
    uint8_t conv_id[TR_CONV_ID_SIZE];    // the CPI-C conversation_ID, valid while conv_allocated is 1
    TC_EVENT pending_rcv_event;          // 5 none, 225 send right held back, 32 partner's deallocation held back
    uint16_t mu_type;                    // RCV_MU_TYPE of the unit being handled
    uint32_t restart_position;           // 1-based byte position at which a DCMU's object data continue
    int16_t resynch_time[10];            // the last RRMU's reset time: nine date-time fields, 2 reserved bytes
    uint8_t raw_resynch_time[TR_RAW_RESYNCH_SIZE];   // that time exactly as received, zero-filled behind
    uint16_t raw_resynch_length;         // bytes used of raw_resynch_time (8 to 11)
    uint8_t* header_area;                // TR_HEADER_AREA_SIZE bytes: the MU header's GDS variables
    uint16_t header_fill;                // bytes used in header_area
    uint16_t header_parsed;              // the MU header of the current MU has been parsed
    uint16_t first_segment;              // the next record starts a GDS variable
    uint16_t last_segment;               // the current record ends its GDS variable
    uint16_t cur_gds_id;                 // ID of the GDS variable being received
    uint16_t prev_gds_id;                // ID of the last completed GDS variable
    uint16_t gds_start;                  // position of the current GDS variable in header_area
    uint16_t gds_length;                 // length so far of the current GDS variable
    ds_destination_entry scratch_dest;   // the destination being parsed
    uint16_t user_entry_stored;          // a destination user entry was stored for scratch_dest
    uint16_t terminate_sent;             // the quiesce CRMU was sent: refuse new distributions
    char agent_path[TR_PATH_SIZE];       // agent object being written
    uint32_t agent_file;                 // its open file handle
    uint16_t agent_file_open;
    char server_path[TR_PATH_SIZE];      // server object being written
    uint16_t server_write_open;          // a file-server write of the server object is open
    uint16_t task_counted;               // this task raised the connection's receive task count
    uint16_t conv_counted;               // this task raised the connection's receive conversation count
};

struct tr_tws {
    tws tc;
    tr_fields tr;
};
static_assert(std::is_standard_layout_v<tr_tws>);
static_assert(offsetof(tr_tws, tc) == 0);
static_assert(sizeof(ds_destination_entry) == 32);

// The common prefix of a receive workspace, and back.
[[nodiscard]] inline tws* tr_common(tr_tws* ws) { return &ws->tc; }
[[nodiscard]] inline tr_tws* tr_of(tws* ws) { return reinterpret_cast<tr_tws*>(ws); }
