// GDS identifiers of the SNA/DS message units and of the structures inside
// them, as both transmission engines build and parse them.
#pragma once

#include <cstdint>

constexpr uint16_t GDS_SNACR = 0x1532;                  // SNA condition report
constexpr uint16_t GDS_TRANSPORT_PREFIX = 0x1570;       // DTMU prefix
constexpr uint16_t GDS_TRANSPORT_COMMAND = 0x1571;      // distribution header
constexpr uint16_t GDS_DESTINATION_LIST = 0x1572;
constexpr uint16_t GDS_AGENT_OBJECT = 0x1573;
constexpr uint16_t GDS_SERVER_OBJECT = 0x1574;
constexpr uint16_t GDS_REPORT_COMMAND = 0x1575;
constexpr uint16_t GDS_REPORT_INFORMATION = 0x1576;
constexpr uint16_t GDS_REMU = 0x1577;                   // error report
constexpr uint16_t GDS_SEMU = 0x1578;                   // sender error
constexpr uint16_t GDS_CQMU = 0x1579;                   // completion query
constexpr uint16_t GDS_CRMU = 0x157A;                   // completion report
constexpr uint16_t GDS_CONTINUATION_PREFIX = 0x157B;    // DCMU prefix
constexpr uint16_t GDS_REPORT_PREFIX = 0x157C;          // DRMU prefix
constexpr uint16_t GDS_PRMU = 0x157E;                   // purge report
constexpr uint16_t GDS_SUFFIX = 0x157F;                 // DS suffix
constexpr uint16_t GDS_REPORT_TO = 0x1583;
constexpr uint16_t GDS_RRMU = 0x1585;                   // reset request
constexpr uint16_t GDS_RAMU = 0x1586;                   // reset acknowledgement
