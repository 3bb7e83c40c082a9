// Message units as a partner's send engine sends them to the receive side,
// written by hand from the byte tables of the DTMU, DRMU, DCMU, CQMU, PRMU,
// SEMU and RRMU (never by a builder of this system), each GDS variable whole.
// Names are in code set 0xF110 (EBCDIC); TP names are sent as EBCDIC bytes
// too and stored as received. The parser tests run them in every
// segmentation; the fuzzers take them as seeds.
#pragma once

#include <string>
#include <vector>

#include "tc/receive/tests/support/record_feed.h"

namespace rcv_feed {

// An LT subfield holding the two name subfields X'01' and X'02'.
inline bytes name_pair(uint8_t type, const std::string& first, const std::string& second) {
    return lt(type, join(lt(0x01, ebcdic(first)), lt(0x02, ebcdic(second))));
}

// Date-times: 2025-12-31 10:30:45.50 +02:30 (11 bytes, sign form) and
// 2024-02-29 23:59:59.99 UTC (9 bytes, X'E9' form).
inline const bytes kPlusTime = hex("07E9 0C 1F 0A 1E 2D 32 4E 02 1E");
inline const bytes kUtcTime = hex("07E8 02 1D 17 3B 3B 63 E9");
// 2024-02-29 23:59:59.99 -05:00.
inline const bytes kMinusTime = hex("07E8 02 1D 17 3B 3B 63 60 05 00");

inline bytes pattern(size_t n, uint8_t seed) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// DTMU with every optional subfield: MU_ID 7 instance 1 hop count 5; three
// destinations: NETB.NODEB with users G1.U1, G1.U2, G2.U3, NETC.NODEC
// without users, NETD.NODED with G4.U4; an agent and a server object.
inline unit dtmu_full() {
    const bytes command = join(
        lt(0x01, hex("800000")),                       // distribution flags: report on termination
        lt(0x02, hex("01C070 04C020")),                // priority X'70', security X'20'
        lt(0x03, hex("00000000 000186A0")),            // server object byte count 100000
        lt(0x04, ebcdic("ORIGAGT")),                   // origin agent
        lt(0x05, ebcdic("SERVER01")),                  // server, 8 characters
        name_pair(0x06, "NETA", "NODEA"),              // origin DSU
        name_pair(0x07, "GRP1", "USER1"),              // origin user
        lt(0x08, join(hex("0000002A"), kPlusTime)),    // sequence number 42, date-time
        lt(0x09, hex("0001")),                         // accepted once, nothing stored
        lt(0x0A, hex("0102030405")),                   // agent correlation
        name_pair(0x0B, "NETR", "NODER"),              // report-to DSU
        name_pair(0x0C, "RGRP", "RUSER"),              // report-to user
        lt(0x0D, hex("01C080 02C030 04C020")),         // report service parameters
        lt(0x0E, ebcdic("RPTAGT")),                    // report agent
        lt(0x0F, ebcdic("DSTAGT")),                    // destination agent
        lt(0x1F, hex("AABB")));                        // unknown subfield: skipped
    const bytes destinations = join(
        name_pair(0x01, "NETB", "NODEB"), name_pair(0x02, "G1", "U1"), name_pair(0x02, "G1", "U2"),
        name_pair(0x02, "G2", "U3"),
        name_pair(0x01, "NETC", "NODEC"),
        name_pair(0x01, "NETD", "NODED"), name_pair(0x02, "G4", "U4"));
    return {
        gds(0x1570, join(lt(0x01, hex("0005")), lt(0x03, hex("00000007")), lt(0x06, hex("0001")))),
        gds(0x1571, command),
        gds(0x1572, destinations),
        gds(0x1573, pattern(300, 0x11)),
        gds(0x1574, pattern(500, 0x22)),
        gds(0x157F, {}),
    };
}

// DTMU with only what must be there: no MU_ID, hop count 1, origin agent,
// origin DSU, a UTC date-time, one destination without users; the suffix
// right after the header.
inline unit dtmu_minimal() {
    return {
        gds(0x1570, lt(0x01, hex("0001"))),
        gds(0x1571, join(lt(0x04, ebcdic("AG1")), name_pair(0x06, "N1", "N2"),
                         lt(0x08, join(hex("00000001"), kUtcTime)))),
        gds(0x1572, name_pair(0x01, "NETB", "NODEB")),
        gds(0x157F, {}),
    };
}

// DTMU with a server object but no agent object, then X'1580' and a
// structure of an unknown ID, both skipped.
inline unit dtmu_server_only() {
    return {
        gds(0x1570, join(lt(0x01, hex("0002")), lt(0x03, hex("00000008")), lt(0x06, hex("0003")))),
        gds(0x1571, join(lt(0x02, hex("01C0F0")), lt(0x04, ebcdic("AG2")), name_pair(0x06, "NETA", "NODEA"),
                         lt(0x08, join(hex("00000002"), kMinusTime)))),
        gds(0x1572, join(name_pair(0x01, "NETB", "NODEB"), name_pair(0x02, "G1", "U1"))),
        gds(0x1574, pattern(64, 0x33)),
        gds(0x1580, hex("DEADBEEF")),
        gds(0x1599, hex("0102030405")),
        gds(0x157F, {}),
    };
}

// The condition report a DRMU carries: report 0x08790002 with one item.
inline const bytes kDrmuReport = hex("0010 1532 067D 08790002 0603 00000010");

// DRMU with MU_ID 9 instance 2 hop count 3, reported by NETR.NODER at
// 2024-02-29 23:59:59.99 -05:00, report-to NETA.NODEA user GRP1.USER1, the
// report information's origin DSU NETO.NODEO, origin agent OAGT, destination
// agent DAGT and receiver NETX.NODEX, its condition report and reported-on
// supplemental information.
inline unit drmu_full() {
    return {
        gds(0x157C, join(lt(0x01, hex("0003")), lt(0x03, hex("00000009")), lt(0x06, hex("0002")))),
        gds(0x1575, join(lt(0x02, hex("01C0D0 04C001")), lt(0x04, ebcdic("RAGT")), name_pair(0x06, "NETR", "NODER"),
                         lt(0x09, kMinusTime))),
        gds(0x1583, join(name_pair(0x01, "NETA", "NODEA"), name_pair(0x02, "GRP1", "USER1"))),
        gds(0x1576, join(name_pair(0x06, "NETO", "NODEO"), lt(0x08, join(hex("00000010"), kUtcTime)),
                         lt(0x0B, ebcdic("OAGT")), lt(0x0C, ebcdic("DAGT")), name_pair(0x10, "NETX", "NODEX"))),
        kDrmuReport,
        gds(0x1582, hex("0102")),
        gds(0x157F, {}),
    };
}

// DCMU continuing MU_ID 7 (instance 2) at byte 101, with the rest of the
// agent object and the server object.
inline unit dcmu_restart() {
    return {
        gds(0x157B, join(lt(0x03, hex("00000007")), lt(0x06, hex("0002")), lt(0x02, hex("00000000 00000065")))),
        gds(0x1573, pattern(200, 0x44)),
        gds(0x1574, pattern(90, 0x55)),
        gds(0x157F, {}),
    };
}

// DCMU without restart position: the server object from its start.
inline unit dcmu_no_position() {
    return {
        gds(0x157B, join(lt(0x03, hex("00000007")), lt(0x06, hex("0003")))),
        gds(0x1574, pattern(40, 0x66)),
        gds(0x157F, {}),
    };
}

// The control units: one record each.
inline bytes cqmu() { return gds(0x1579, join(lt(0x03, hex("00000005")), lt(0x06, hex("0001")))); }
inline bytes prmu() { return gds(0x157E, lt(0x03, hex("00000006"))); }
inline bytes semu() {
    return gds(0x1578, join(lt(0x7D, hex("08790002")), lt(0x03, hex("00000004")), lt(0x06, hex("0001"))));
}
inline bytes semu_without_muid() { return gds(0x1578, lt(0x7D, hex("10030000"))); }
inline bytes rrmu(const bytes& time) { return gds(0x1585, join(lt(0x03, hex("00000064")), lt(0x09, time))); }

struct named_unit {
    const char* name;
    unit u;
};
// Every golden unit: the distribution units, then the control units (one
// record each).
inline std::vector<named_unit> all_golden_units() {
    return {{"dtmu_full", dtmu_full()},
            {"dtmu_minimal", dtmu_minimal()},
            {"dtmu_server_only", dtmu_server_only()},
            {"drmu_full", drmu_full()},
            {"dcmu_restart", dcmu_restart()},
            {"dcmu_no_position", dcmu_no_position()},
            {"cqmu", {cqmu()}},
            {"prmu", {prmu()}},
            {"semu", {semu()}},
            {"semu_without_muid", {semu_without_muid()}},
            {"rrmu_plus", {rrmu(kPlusTime)}},
            {"rrmu_utc", {rrmu(kUtcTime)}}};
}

}  // namespace rcv_feed
