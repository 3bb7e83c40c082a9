// Code-point trees shaped like the engines' own: the control MUs the send
// engine parses (CRMU, REMU, RAMU), a unit that may carry a condition report,
// and a DTMU header with its destination list of header-less groups. Every
// row names sample_handler, which each user of this header defines.
#pragma once

#include "zelng.h"

int16_t sample_handler(void* ws, uint32_t reserved, const ng_element* element, void* cookie, const uint8_t* buffer,
                       uint32_t reserved2, uint32_t value_length);

namespace sample {

constexpr snads_parse_row row(uint16_t number, uint16_t id, uint32_t flags, uint32_t min_length,
                              uint32_t max_length, uint16_t min_occurs, uint16_t max_occurs,
                              const snads_parse_row* child = nullptr) {
    return {number, id, child, flags, min_length, max_length, min_occurs, max_occurs, 0, 0, sample_handler};
}

// ---- control MUs
inline constexpr snads_parse_row crmu_fields[] = {
    row(0, 0x01, 0x002, 3, 3, 1, 1),         // Indicator_Flags
    row(1, 0x03, 0x006, 6, 6, 0, 1),         // MU_ID
    row(2, 0x06, 0x006, 4, 4, 0, 1),         // MU instance
    row(3, 0x04, 0x006, 4, 4, 0, 1),         // last structure
    row(4, 0x05, 0x006, 10, 10, 0, 1),       // last byte
    row(5, 0, 0x146, 2, 225, 0, 65535),      // anything else
};
inline constexpr snads_parse_row name_pair[] = {
    row(0, 0x01, 0x002, 3, 10, 1, 1),
    row(1, 0x02, 0x042, 3, 10, 1, 1),
};
inline constexpr snads_parse_row remu_fields[] = {
    row(0, 0x01, 0x002, 3, 3, 1, 1),         // retry action
    row(1, 0x03, 0x006, 6, 6, 0, 1),
    row(2, 0x06, 0x006, 4, 4, 0, 1),
    row(3, 0x16, 0x002, 8, 22, 1, 1, name_pair),
    row(4, 0, 0x146, 2, 473, 0, 65535),
};
inline constexpr snads_parse_row ramu_fields[] = {
    row(0, 0x03, 0x002, 6, 6, 1, 1),
    row(1, 0x09, 0x042, 11, 13, 1, 1),
};
inline constexpr snads_parse_row cmu_units[] = {
    row(0, 0x157A, 0x009, 7, 256, 1, 1, crmu_fields),
    row(1, 0x1577, 0x011, 15, 512, 1, 1, remu_fields),
    row(2, 0x1586, 0x061, 21, 23, 1, 1, ramu_fields),
};
inline constexpr snads_parse_row cmu_tree[] = {row(0, 0, 0x040, 7, 512, 1, 1, cmu_units)};

// ---- a unit that may carry a condition report among other structures
inline constexpr snads_parse_row snacr_fields[] = {
    row(0, 0x7D, 0x002, 6, 6, 1, 1),         // report code
    row(1, 0x01, 0x006, 14, 255, 0, 10),
    row(2, 0x08, 0x006, 12, 255, 0, 1),
    row(3, 0x03, 0x006, 3, 255, 0, 5),       // supplemental report
    row(4, 0, 0x146, 2, 255, 0, 65535),
};
inline constexpr snads_parse_row snacr_units[] = {
    row(0, 0, 0x105, 4, 32767, 0, 65535),    // any structure
    row(1, 0x1532, 0x045, 10, 1024, 0, 1, snacr_fields),
};
inline constexpr snads_parse_row snacr_tree[] = {row(0, 0, 0x040, 4, 32767, 1, 1, snacr_units)};

// ---- DTMU header: prefix, transport command, destination list
inline constexpr snads_parse_row prefix_fields[] = {
    row(0, 0x01, 0x002, 4, 4, 1, 1),         // hop count
    row(1, 0x03, 0x002, 6, 6, 0, 1),         // MU_ID
    row(2, 0x06, 0x042, 4, 4, 0, 1),         // MU instance
};
inline constexpr snads_parse_row command_fields[] = {
    row(0, 0x01, 0x006, 5, 5, 0, 1),
    row(1, 0x02, 0x006, 5, 32, 0, 1),
    row(2, 0x03, 0x006, 10, 10, 0, 1),
    row(3, 0x04, 0x002, 3, 10, 1, 1),        // origin agent
    row(4, 0x05, 0x006, 3, 10, 0, 1),
    row(5, 0x06, 0x002, 8, 22, 1, 1, name_pair),   // origin DSU
    row(6, 0x07, 0x006, 8, 22, 0, 1, name_pair),
    row(7, 0x08, 0x002, 15, 17, 1, 1),       // sequence number and date-time
    row(8, 0x09, 0x006, 3, 10, 0, 1),
    row(9, 0x0A, 0x006, 3, 130, 0, 1),
    row(10, 0x0B, 0x006, 8, 22, 0, 1, name_pair),
    row(11, 0x0C, 0x006, 8, 22, 0, 1, name_pair),
    row(12, 0x0D, 0x006, 5, 32, 0, 1),
    row(13, 0x0E, 0x006, 3, 10, 0, 1),
    row(14, 0x0F, 0x006, 3, 10, 0, 1),
    row(15, 0, 0x146, 2, 3728, 0, 65535),
};
inline constexpr snads_parse_row destination_fields[] = {
    row(0, 0x01, 0x002, 8, 22, 1, 1, name_pair),     // destination DSU
    row(1, 0x02, 0x046, 8, 22, 0, 256, name_pair),   // destination users
};
inline constexpr snads_parse_row destination_list[] = {
    row(0, 0x01, 0x442, 8, 5654, 1, 256, destination_fields),  // one destination: a group
};
inline constexpr snads_parse_row dtmu_structures[] = {
    row(0, 0x1570, 0x001, 8, 18, 1, 1, prefix_fields),
    row(1, 0x1571, 0x001, 30, 4096, 1, 1, command_fields),
    row(2, 0x1572, 0x041, 12, 11268, 1, 1, destination_list),
};
inline constexpr snads_parse_row dtmu_tree[] = {row(0, 0, 0x040, 50, 15382, 1, 1, dtmu_structures)};

}  // namespace sample
